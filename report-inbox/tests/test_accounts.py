"""Accounts and roles through the pages in headless Chromium, on SQLite and
PostgreSQL: a manager adds, disables, enables and deletes accounts; a viewer
reads and is refused everything else; disabling ends the sessions at once."""
import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from browser import chromium, log_in
from workbench import PASSWORD, call, press, session_of, texts, upload


@pytest.fixture(scope="module")
def driver():
    driver = chromium()
    yield driver
    driver.quit()


def row(driver, name):
    return driver.find_element(By.CSS_SELECTOR, f"#accounts tr[data-name='{name}']")


def add_account(driver, inbox, name, role, password=PASSWORD):
    driver.get(inbox.pages + "/accounts")
    driver.find_element(By.ID, "new-name").send_keys(name)
    driver.find_element(By.ID, "new-password").send_keys(password)
    Select(driver.find_element(By.ID, "new-role")).select_by_visible_text(role)
    press(driver, "#add")


def test_a_manager_manages_the_accounts_and_a_viewer_only_reads(make_inbox, driver):
    inbox = make_inbox()
    inbox.add_account("lead", PASSWORD)  # made on the command line: a manager
    upload(inbox)
    lead = session_of(driver, inbox, "lead")
    add_account(driver, inbox, "val", "viewer")
    assert driver.find_element(By.ID, "done").text == "Account val added."
    add_account(driver, inbox, "<b>mo</b>", "manager")
    add_account(driver, inbox, "val", "manager")
    assert driver.find_element(By.ID, "error").text == "That name is taken."
    csrf = driver.find_element(By.CSS_SELECTOR, "form.logout input[name=csrf]").get_attribute("value")
    status, headers, _ = call(inbox, "POST", "/accounts", cookie=lead,
                              form={"csrf": csrf, "name": "short", "password": "2short", "role": "viewer"})
    assert status == 303 and "at+least+10+characters" in headers["Location"]
    assert texts(driver, "#accounts td.name") == ["<b>mo</b>", "lead", "val"]  # escaped, sorted
    assert texts(driver, "#accounts td.role") == ["manager", "manager", "viewer"]
    assert row(driver, "lead").find_element(By.CSS_SELECTOR, "td.actions").text == "(you)"

    # The viewer reads, sees no manager's links or buttons, and is refused their actions.
    val = session_of(driver, inbox, "val")
    driver.get(inbox.pages + "/reports/1")
    assert driver.find_element(By.ID, "description").text == "It froze"
    assert driver.find_elements(By.ID, "delete-report") == []
    assert driver.find_elements(By.ID, "nav-accounts") == []
    csrf = driver.find_element(By.CSS_SELECTOR, "form.logout input[name=csrf]").get_attribute("value")
    for method, path, form in (("GET", "/accounts", None), ("GET", "/privacy?who=Ann", None),
                               ("POST", "/accounts", {"csrf": csrf, "name": "x", "password": PASSWORD * 2,
                                                      "role": "manager"}),
                               ("POST", "/accounts/2/disable", {"csrf": csrf}),
                               ("POST", "/reports/1/delete", {"csrf": csrf}),
                               ("POST", "/privacy", {"csrf": csrf, "who": "Ann"})):
        assert call(inbox, method, path, cookie=val, form=form)[0] == 403, path
    assert call(inbox, "GET", "/reports/1", cookie=val)[0] == 200

    # Disabling ends the viewer's session at once; enabling lets the account log in again.
    session_of(driver, inbox, "lead")
    driver.get(inbox.pages + "/accounts")
    press(driver, "#accounts tr[data-name='val'] button.disable")
    assert driver.find_element(By.ID, "done").text == "Account disabled."
    assert row(driver, "val").find_element(By.CSS_SELECTOR, "td.state").text == "disabled"
    status, headers, _ = call(inbox, "GET", "/reports/1", cookie=val)
    assert status == 303 and headers["Location"].startswith("/login")
    driver.delete_all_cookies()
    log_in(driver, inbox.pages, "val", PASSWORD)
    assert driver.find_element(By.CLASS_NAME, "error").text == "Wrong name or password."
    session_of(driver, inbox, "lead")
    driver.get(inbox.pages + "/accounts")
    press(driver, "#accounts tr[data-name='val'] button.enable")
    assert row(driver, "val").find_element(By.CSS_SELECTOR, "td.state").text == "enabled"
    session_of(driver, inbox, "val")
    assert driver.current_url == inbox.pages + "/"

    # A manager cannot take away their own account; deleting another ends it.
    lead = session_of(driver, inbox, "lead")
    driver.get(inbox.pages + "/accounts")
    csrf = driver.find_element(By.CSS_SELECTOR, "form.logout input[name=csrf]").get_attribute("value")
    assert call(inbox, "POST", "/accounts/1/delete", cookie=lead, form={"csrf": csrf})[0] == 303
    assert call(inbox, "POST", "/accounts/2/delete", cookie=lead, form={"csrf": "guess"})[0] == 403
    driver.get(inbox.pages + "/accounts")
    assert "lead" in texts(driver, "#accounts td.name")
    press(driver, "#accounts tr[data-name='val'] button.delete")
    assert texts(driver, "#accounts td.name") == ["<b>mo</b>", "lead"]
    assert call(inbox, "GET", "/", cookie=val)[0] == 303
