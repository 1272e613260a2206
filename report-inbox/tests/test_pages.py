"""The support team's pages in a real browser (headless Chromium via Selenium),
served by the real inbox with reports uploaded over loopback."""
import http.client
import re
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest
from selenium.webdriver.common.by import By

from browser import click_and_wait, log_in
from inboxserver import Inbox
from test_upload import request, send
from uploads import body, feed_zip, recorded, userinpt

PASSWORD = "correct horse battery"
HOSTILE = "<script>document.title='pwned'</script><img src=x onerror=\"document.title='pwned'\"> & \"quoted\""


@pytest.fixture(scope="module")
def inbox(tmp_path_factory):
    inbox = Inbox(tmp_path_factory.mktemp("pages") / "data", extra=["--keep-unreadable"])  # report 3 is kept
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


def status_of(url, cookie=None):
    request = urllib.request.Request(url, headers={"Cookie": cookie} if cookie else {})
    try:
        with urllib.request.urlopen(request) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def test_paths_that_name_no_page_are_not_found(inbox, fresh):
    log_in(fresh, inbox.pages, "support", PASSWORD)
    cookie = "inbox_session=" + fresh.get_cookie("inbox_session")["value"]
    assert status_of(inbox.pages + "/reports/1", cookie) == 200
    for path in ("/reports/1/", "/reports/99999999999999999999", "/reports/2147483648", "/reports/0",
                 "/reports/%D9%A1", "/reports/-1", "/reports/1/entries/99999999999999999999",
                 "/reports/99999999999999999999/feed.zip"):
        assert status_of(inbox.pages + path, cookie) == 404, path


def attempt(inbox, name, password, address, device=None):
    """A login over the proxy's connection for a client at `address`: the
    status and the device cookie set, if any."""
    connection = http.client.HTTPConnection("127.0.0.1", inbox.pages_port, timeout=60)
    try:
        cookie = "inbox_login=t" + (f"; inbox_device={device}" if device else "")
        connection.request("POST", "/login", urllib.parse.urlencode({"name": name, "password": password, "csrf": "t"}),
                           {"Content-Type": "application/x-www-form-urlencoded", "Cookie": cookie,
                            "X-Forwarded-For": address})
        response = connection.getresponse()
        response.read()
        cookies = response.headers.get_all("Set-Cookie") or []
        found = [c.split(";")[0].split("=", 1)[1] for c in cookies if c.startswith("inbox_device=")]
        return response.status, (found[0] if found else None)
    finally:
        connection.close()


def test_logins_are_held_back_per_account_and_per_address_but_not_the_teams(tmp_path):
    inbox = Inbox(tmp_path / "data", extra=["--forwarded-allow-ips", "127.0.0.1"])
    inbox.add_account("support", PASSWORD)
    inbox.start()
    try:
        status, device = attempt(inbox, "support", PASSWORD, "10.0.0.1")
        assert status == 303 and device
        # Guessing at one account from many addresses, or at many accounts from
        # one address: held back after ten attempts.
        at_account = [attempt(inbox, "support", "guess", f"10.1.0.{n}")[0] for n in range(14)]
        from_address = [attempt(inbox, f"user{n}", "guess", "10.2.0.1")[0] for n in range(14)]
        # (the account's first login took one of its ten)
        assert at_account[:9] == [401] * 9 and at_account[-1] == 429
        assert from_address[:10] == [401] * 10 and from_address[-1] == 429
        # A browser of the team that has logged in to the account before is not
        # held back by them; a new one, or a forged device cookie, is.
        assert attempt(inbox, "support", PASSWORD, "10.2.0.1", device)[0] == 303
        assert attempt(inbox, "support", PASSWORD, "10.3.0.1")[0] == 429
        assert attempt(inbox, "support", PASSWORD, "10.3.0.1", "0" * 32 + "." + "0" * 64)[0] == 429
    finally:
        inbox.stop()


WRITTEN_IN = [
    # (code page, user, description, a log line)
    ("cp1251", "Иван Петров", "Не работает печать при выборе принтера", "Ошибка печати: принтер не отвечает"),
    ("cp932", "山田太郎", "印刷ができません。プリンターを選ぶと止まります", "印刷エラーが発生しました"),
]


def test_text_is_shown_in_the_code_page_it_was_written_in(tmp_path, fresh):
    inbox = Inbox(tmp_path / "data")
    inbox.add_account("support", PASSWORD)
    inbox.start()
    try:
        for codepage, user, description, log in WRITTEN_IN:
            archive = feed_zip([("KVCLIENT.LOG", (log + "\r\n").encode(codepage)),
                                ("userinpt.txt", userinpt(description=description, name=user, codepage=codepage))])
            assert send(inbox, request(body(archive, user=user.encode(codepage),
                                            usertext=description.encode(codepage)))) == 200
        log_in(fresh, inbox.pages, "support", PASSWORD)
        for number, (codepage, user, description, log) in enumerate(WRITTEN_IN, 1):
            fresh.get(f"{inbox.pages}/reports/{number}")
            assert fresh.find_element(By.ID, "description").text == description
            assert user in fresh.find_element(By.ID, "user").text
            assert fresh.find_element(By.ID, "codepage").text == codepage
            fresh.get(f"{inbox.pages}/reports/{number}/entries/0")
            assert fresh.find_element(By.ID, "log").text == log
            assert fresh.find_element(By.ID, "codepage").text == codepage
            # Searched as the text it is, by a whole word (once the report is
            # indexed, right after its commit).
            word = re.findall(r"\w+", description)[-1]
            deadline = time.monotonic() + 10
            while True:
                fresh.get(inbox.pages + "/?" + urllib.parse.urlencode({"search": word}))
                found = [a.text for a in fresh.find_elements(By.CSS_SELECTOR, "table.reports td:first-child a")]
                if found or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            assert found == [str(number)], word
    finally:
        inbox.stop()
