"""Triages a group as the support team does, in headless Chromium: logs in,
opens the largest group, checks its reports and chart, sets its status and
owner, and saves a picture of the group's page."""
import time

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from browser import chromium, click_and_wait, log_in


def triage_largest_group(pages, account, password, reports, status, picture=None, timeout=60):
    """Waits until the largest group holds `reports` reports, sets its status
    and owner (the account) and returns what the page shows."""
    driver = chromium(1200, 1500)
    try:
        log_in(driver, pages, account, password)
        end = time.monotonic() + timeout
        while True:
            driver.get(pages + "/groups?sort=count")
            counts = driver.find_elements(By.CSS_SELECTOR, "table.groups td.count")
            if counts and int(counts[0].text) >= reports:
                break
            if time.monotonic() > end:
                raise AssertionError("no group of %d reports" % reports)
            time.sleep(0.5)
        click_and_wait(driver, driver.find_element(By.CSS_SELECTOR, "table.groups a.signature"))
        Select(driver.find_element(By.ID, "triage-status")).select_by_visible_text(status)
        Select(driver.find_element(By.ID, "triage-owner")).select_by_visible_text(account)
        click_and_wait(driver, driver.find_element(By.ID, "triage-save"))
        chart = driver.find_element(By.ID, "chart")
        seen = {
            "url": driver.current_url,
            "signature": driver.find_element(By.ID, "signature").text,
            "count": int(driver.find_element(By.ID, "count").text),
            "status": driver.find_element(By.ID, "status").text,
            "owner": driver.find_element(By.ID, "owner").text,
            "versions": driver.find_element(By.ID, "versions").text,
            "windows": driver.find_element(By.ID, "windows").text,
            "reports": [a.text for a in driver.find_elements(By.CSS_SELECTOR, "#reports td:first-child a")],
            "history": driver.find_element(By.ID, "history").text,
            "chart_width": driver.execute_script("return arguments[0].complete ? arguments[0].naturalWidth : 0",
                                                 chart),
        }
        if picture:
            driver.save_screenshot(picture)
        return seen
    finally:
        driver.quit()
