"""Reads a report as the support team sees it, in headless Chromium: logs in,
opens the newest report, checks that the screenshot is rendered, reads the
page's fields and the client log, and saves a picture of the page."""
from selenium.webdriver.common.by import By

from browser import chromium, click_and_wait, log_in


def read_newest_report(pages, account, password, picture=None):
    driver = chromium(1200, 1500)
    try:
        log_in(driver, pages, account, password)
        links = driver.find_elements(By.CSS_SELECTOR, "table.reports td:first-child a")
        if not links:
            raise AssertionError("the list shows no report")
        click_and_wait(driver, links[0])
        image = driver.find_elements(By.ID, "screenshot")
        seen = {
            "url": driver.current_url,
            "title": driver.title,
            "description": driver.find_element(By.ID, "description").text,
            "user": driver.find_element(By.ID, "user").text,
            "machine": driver.find_element(By.ID, "machine").text,
            "entries": [row.find_element(By.CSS_SELECTOR, "td").text
                        for row in driver.find_elements(By.CSS_SELECTOR, "#entries tr") if
                        row.find_elements(By.CSS_SELECTOR, "td")],
            "header": driver.find_element(By.ID, "header").text,
            "screenshot_width": driver.execute_script(
                "return arguments[0].complete ? arguments[0].naturalWidth : 0", image[0]) if image else 0,
        }
        if picture:
            driver.save_screenshot(picture)
        logs = {}
        for index, name in enumerate(seen["entries"]):
            if name.lower().endswith(".log"):
                driver.get(seen["url"] + f"/entries/{index}")
                logs[name] = driver.find_element(By.ID, "log").text
        seen["logs"] = logs
        return seen
    finally:
        driver.quit()
