"""The support team's pages in a real browser (headless Chromium via Selenium),
served by the real inbox with reports uploaded over loopback."""
import re
import urllib.error
import urllib.request

import pytest
from selenium.webdriver.common.by import By

from browser import click_and_wait, log_in
from inboxserver import Inbox
from test_upload import request, send
from uploads import body, feed_zip, recorded

PASSWORD = "correct horse battery"
HOSTILE = "<script>document.title='pwned'</script><img src=x onerror=\"document.title='pwned'\"> & \"quoted\""


@pytest.fixture(scope="module")
def inbox(tmp_path_factory):
    inbox = Inbox(tmp_path_factory.mktemp("pages") / "data")
    inbox.add_account("support", PASSWORD)
    inbox.start()
    ctype, data = recorded()
    assert send(inbox, request(data, ctype)) == 200  # report 1: the real program's
    hostile = body(feed_zip(description=HOSTILE, name="<b>Eve</b>", winver="Windows XP Service Pack 2, build 2600"),
                   user=b"<b>Eve</b>", version=b"5.4.3.211", usertext=HOSTILE.encode())
    assert send(inbox, request(hostile)) == 200  # report 2
    assert send(inbox, request(body(b"not a zip", user=b"Bob"))) == 200  # report 3
    yield inbox
    inbox.stop()


@pytest.fixture
def fresh(driver):
    driver.delete_all_cookies()
    return driver


def test_a_page_without_login_leads_to_the_login(inbox, fresh):
    fresh.get(inbox.pages + "/reports/1")
    assert fresh.current_url == inbox.pages + "/login?next=%2Freports%2F1"
    log_in(fresh, inbox.pages, "support", "wrong password")
    assert "Wrong name or password." in fresh.find_element(By.CLASS_NAME, "error").text
    log_in(fresh, inbox.pages, "support", PASSWORD, target="/login?next=%2Freports%2F1")
    assert fresh.current_url == inbox.pages + "/reports/1"
    cookie = fresh.get_cookie("inbox_session")
    assert cookie["httpOnly"] and cookie["sameSite"] == "Lax" and not cookie["secure"]
    click_and_wait(fresh, fresh.find_element(By.CSS_SELECTOR, "form.logout button"))
    fresh.get(inbox.pages + "/")
    assert fresh.current_url.startswith(inbox.pages + "/login")


def test_the_list_newest_first_with_filters_and_search(inbox, fresh):
    log_in(fresh, inbox.pages, "support", PASSWORD)
    assert fresh.current_url == inbox.pages + "/", fresh.page_source

    def listed():
        return [a.text for a in fresh.find_elements(By.CSS_SELECTOR, "table.reports td:first-child a")]

    assert listed() == ["3", "2", "1"]
    marked = fresh.find_elements(By.CSS_SELECTOR, "tr.problem .mark")
    assert [m.text for m in marked] == ["archive unreadable"]
    fresh.get(inbox.pages + "/?user=%3Cb%3EEve%3C%2Fb%3E")
    assert listed() == ["2"]
    fresh.get(inbox.pages + "/?search=OPTIONS%22+dialog")
    assert listed() == ["1"]
    fresh.get(inbox.pages + "/?search=%25")  # a LIKE wildcard is searched as itself
    assert listed() == []
    fresh.get(inbox.pages + "/?winver=Windows+XP+Service+Pack+2%2C+build+2600")
    assert listed() == ["2"]
    fresh.get(inbox.pages + "/?version=5.4.3.210")
    assert listed() == ["3", "1"]


def test_a_report_with_its_screenshot_and_logs(inbox, fresh):
    log_in(fresh, inbox.pages, "support", PASSWORD)
    fresh.get(inbox.pages + "/reports/1")
    assert fresh.find_element(By.ID, "description").text == \
        'The "Options" dialog froze; see "; version="2" in the log'
    user = fresh.find_element(By.ID, "user").text
    assert 'Ann "Annie" Example; Jr.' in user and "ann@example.com" in user and "+1 555 0100" in user
    machine = fresh.find_element(By.ID, "machine").text
    assert "Unknown OS, build 7601" in machine and "Korvel.exe 5.4.3.210" in machine
    image = fresh.find_element(By.ID, "screenshot")
    assert fresh.execute_script("return arguments[0].complete && arguments[0].naturalWidth", image) > 0
    click_and_wait(fresh, fresh.find_element(By.LINK_TEXT, "view"))
    assert fresh.find_element(By.ID, "log").text == "client started\nsettings opened\nno answer from the server"
    # Downloads are attachments under names made by the inbox.
    cookie = "inbox_session=" + fresh.get_cookie("inbox_session")["value"]
    for path, name in (("/reports/1/entries/0/download", "report-1-KVCLIENT.LOG"),
                       ("/reports/1/feed.zip", "report-1-feed.zip")):
        with urllib.request.urlopen(urllib.request.Request(inbox.pages + path, headers={"Cookie": cookie})) as r:
            assert r.headers["Content-Disposition"] == f'attachment; filename="{name}"'
            data = r.read()
        assert data.startswith(b"client started") if "entries" in path else data.startswith(b"PK\x03\x04")


def test_report_text_is_shown_as_text_and_never_run(inbox, fresh):
    log_in(fresh, inbox.pages, "support", PASSWORD)
    fresh.get(inbox.pages + "/reports/2")
    assert fresh.find_element(By.ID, "description").text == HOSTILE
    assert fresh.find_elements(By.CSS_SELECTOR, "main script, main img[src='x'], main b") == []
    assert "<b>Eve</b>" in fresh.find_element(By.ID, "user").text
    assert fresh.title == "Report 2 - Report inbox"
    fresh.get(inbox.pages + "/")
    assert fresh.title == "Report inbox"
    with urllib.request.urlopen(inbox.pages + "/login") as r:
        csp = r.headers["Content-Security-Policy"]
    assert "default-src 'none'" in csp and "script-src" not in csp and "unsafe-inline" not in csp


def test_an_unreadable_archive_is_shown_marked(inbox, fresh):
    log_in(fresh, inbox.pages, "support", PASSWORD)
    fresh.get(inbox.pages + "/reports/3")
    assert "not a ZIP archive" in fresh.find_element(By.ID, "problem").text
    assert fresh.find_elements(By.ID, "screenshot") == []


def post(url, data, cookie=None):
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    if cookie:
        headers["Cookie"] = cookie
    try:
        with urllib.request.urlopen(urllib.request.Request(url, data=data.encode(), headers=headers)) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def test_every_form_needs_its_csrf_token(inbox, fresh):
    assert post(inbox.pages + "/login", f"name=support&password={PASSWORD}") == 400
    assert post(inbox.pages + "/login", f"name=support&password={PASSWORD}&csrf=x", "inbox_login=y") == 400
    log_in(fresh, inbox.pages, "support", PASSWORD)
    cookie = "inbox_session=" + fresh.get_cookie("inbox_session")["value"]
    assert post(inbox.pages + "/logout", "csrf=guess", cookie) == 403
    fresh.get(inbox.pages + "/")
    assert fresh.current_url == inbox.pages + "/"  # still logged in


def test_cookies_are_secure_behind_tls(tmp_path):
    inbox = Inbox(tmp_path / "data", extra=["--secure-cookies"]).start()
    try:
        with urllib.request.urlopen(inbox.pages + "/login") as r:
            cookie = r.headers["Set-Cookie"]
        assert re.search(r"(?i); secure", cookie) and re.search(r"(?i); httponly", cookie)
    finally:
        inbox.stop()
