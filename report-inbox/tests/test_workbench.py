"""The support team's workbench through its pages in headless Chromium, on SQLite
and PostgreSQL: groups by signature, triage with its audit trail, search and
lists, and the trends' charts."""
import contextlib
import time
import urllib.error
import urllib.request

import pytest
import sqlalchemy as sa
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from browser import click_and_wait, log_in
from inboxserver import Inbox
from test_upload import request, send
from uploads import JPEG, body, feed_zip, userinpt

PASSWORD = "correct horse battery"
HOSTILE = "<script>document.title='pwned'</script><b>bold</b>"


def report(description, version="5.4.3.210", client="client started\r\n", product="product log\r\n",
           winver="Unknown OS, build 7601", user=b"Ann", screenshot=True):
    entries = [("kvClient.log", client.encode()), ("18.log", product.encode())]
    if screenshot:
        entries.append(("sshot.jpg", JPEG))
    entries.append(("userinpt.txt", userinpt(description=description, winver=winver)))
    return request(body(feed_zip(entries), user=user, version=version.encode(), usertext=description.encode()))


SAVE_ERROR = "10:22:31 open\r\n10:22:35 ERROR: cannot save {path} at 0x{addr:08X} (code {code})\r\n10:22:36 idle\r\n"

REPORTS = [  # report ids follow this order
    report("Saving failed", client=SAVE_ERROR.format(path="C:\\Users\\ann\\a.kv", addr=0x401000, code=5)),
    report("Could not save my drawing", version="5.4.3.211", winver="Windows XP Service Pack 2, build 2600",
           client=SAVE_ERROR.format(path="D:\\work\\plan 2.kv", addr=0x7FFE1234, code=32), screenshot=False),
    report("Crash in the preview", product="renderer: FATAL out of memory (12345 bytes)\r\nrestart\r\n"),
    report("The toolbar icons are blurry on my screen", winver="Unknown OS, build 9200"),
    report(HOSTILE, user=b"<b>Eve</b>"),
]


def wait_grouped(inbox, count, timeout=30):
    """Waits until `count` reports are stored and grouped."""
    engine = inbox.engine()
    try:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with engine.connect() as conn:
                stored, grouped = conn.execute(sa.text("SELECT count(*), count(group_id) FROM reports")).first()
            if stored >= count and grouped == stored:
                return
            time.sleep(0.1)
        raise AssertionError(f"{stored} reports stored, {grouped} grouped")
    finally:
        engine.dispose()


@contextlib.contextmanager
def grouped_inbox(request, folder, reports, accounts=(("ann", "manager"), ("bob", "manager"))):
    """A running inbox on the backend of `request.param` with `accounts`
    (name, role) and `reports` stored and grouped."""
    database = None
    if request.param == "postgresql":
        database = request.getfixturevalue("postgres").create_database(folder.name.replace("-", "_"))
    inbox = Inbox(folder / "data", database=database, extra=["--rate-count", "0"])
    for name, role in accounts:
        result = inbox.command("add-account", name, "--password-stdin", "--role", role, stdin=PASSWORD + "\n")
        assert result.returncode == 0, result.stderr
    inbox.start()
    try:
        for data in reports:
            assert send(inbox, data) == 200
        wait_grouped(inbox, len(reports))
        yield inbox
    finally:
        inbox.stop()


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def inbox(request, tmp_path_factory):
    with grouped_inbox(request, tmp_path_factory.mktemp("workbench"), REPORTS) as inbox:
        yield inbox


@pytest.fixture
def ann(driver, inbox):
    driver.delete_all_cookies()
    log_in(driver, inbox.pages, "ann", PASSWORD)
    return driver


def group_of(driver, inbox, report_id):
    driver.get(f"{inbox.pages}/reports/{report_id}")
    link = driver.find_element(By.CSS_SELECTOR, "#group a")
    return int(link.text)


def loaded(driver, image):
    return driver.execute_script("return arguments[0].complete && arguments[0].naturalWidth", image) > 0


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def test_reports_of_one_problem_form_a_group(inbox, ann):
    group = group_of(ann, inbox, 1)
    assert group_of(ann, inbox, 2) == group  # another version, path, address and time: the same problem
    assert len({group_of(ann, inbox, i) for i in (1, 3, 4, 5)}) == 4
    ann.get(f"{inbox.pages}/groups/{group}")
    assert text(ann, "signature") == "client log: <time> ERROR: cannot save <path> at <addr> (code <n>)"
    assert text(ann, "count") == "2"
    assert "5.4.3.210 (1)" in text(ann, "versions") and "5.4.3.211 (1)" in text(ann, "versions")
    windows = text(ann, "windows")
    assert "Windows 7 SP1 / Server 2008 R2 SP1 (1)" in windows and "Windows XP Service Pack 2 (1)" in windows
    assert loaded(ann, ann.find_element(By.ID, "newest-screenshot"))  # report 2 has none: report 1's
    assert ann.find_element(By.ID, "newest-screenshot").get_attribute("src").endswith("/reports/1/screenshot.jpg")
    assert loaded(ann, ann.find_element(By.ID, "chart"))
    assert [a.text for a in ann.find_elements(By.CSS_SELECTOR, "#reports td:first-child a")] == ["2", "1"]
    # The product log decides when the client log shows no error; else the description.
    ann.get(f"{inbox.pages}/groups/{group_of(ann, inbox, 3)}")
    assert text(ann, "signature") == "product log: renderer: FATAL out of memory (<n> bytes)"
    ann.get(f"{inbox.pages}/groups/{group_of(ann, inbox, 4)}")
    assert text(ann, "signature") == "description: the toolbar icons are blurry on my screen"
    assert "Windows 8 or later (1)" in text(ann, "windows")


def test_a_report_page_lists_similar_reports_and_its_group(inbox, ann):
    ann.get(f"{inbox.pages}/reports/1")
    assert "cannot save" in text(ann, "group")
    similar = [a.text for a in ann.find_elements(By.CSS_SELECTOR, "#similar li > a:first-child")]
    assert similar[:1] == ["2"]
    assert "Windows 7 SP1 / Server 2008 R2 SP1 (Unknown OS, build 7601)" in text(ann, "machine")


def test_hostile_text_stays_text_in_groups(inbox, ann):
    ann.get(f"{inbox.pages}/groups/{group_of(ann, inbox, 5)}")
    assert text(ann, "signature") == "description: script document title pwned script b bold b"
    assert ann.find_elements(By.CSS_SELECTOR, "main script, main b") == []
    ann.get(f"{inbox.pages}/groups")
    assert ann.find_elements(By.CSS_SELECTOR, "main script, main b") == []
    assert ann.title == "Groups - Report inbox"


def triage(driver, status=None, owner=None, ticket=None, resolved_in=None):
    if status:
        Select(driver.find_element(By.ID, "triage-status")).select_by_visible_text(status)
    if owner:
        Select(driver.find_element(By.ID, "triage-owner")).select_by_visible_text(owner)
    if ticket is not None:
        field = driver.find_element(By.ID, "triage-ticket")
        field.clear()
        field.send_keys(ticket)
    if resolved_in:
        driver.find_element(By.ID, "resolved-in").send_keys(resolved_in)
    click_and_wait(driver, driver.find_element(By.ID, "triage-save"))


def test_triage_with_notes_ticket_and_history(inbox, ann):
    group = group_of(ann, inbox, 3)
    ann.get(f"{inbox.pages}/groups/{group}")
    triage(ann, status="in progress", owner="bob", ticket="https://tickets.example/KV-123")
    assert text(ann, "status") == "in progress"
    assert text(ann, "owner") == "bob"
    assert ann.find_element(By.ID, "ticket").get_attribute("href") == "https://tickets.example/KV-123"
    ann.find_element(By.ID, "note-body").send_keys("Seen on 4 GB machines " + HOSTILE)
    click_and_wait(ann, ann.find_element(By.ID, "note-add"))
    note = ann.find_element(By.CSS_SELECTOR, "#notes li")
    assert note.find_element(By.CLASS_NAME, "author").text == "ann"
    assert note.find_element(By.CLASS_NAME, "body").text == "Seen on 4 GB machines " + HOSTILE
    history = text(ann, "history")
    assert "ann triage: status: new -> in progress; owner: - -> bob; ticket: - -> https://tickets.example/KV-123" \
        in history and "ann note: note added" in history
    # The same list shows the group under its owner and status.
    ann.get(f"{inbox.pages}/groups?status=in+progress&owner=bob")
    assert [a.text for a in ann.find_elements(By.CSS_SELECTOR, "table.groups td:nth-child(2) a")] == [str(group)]


def test_a_ticket_must_be_a_web_address_and_every_change_needs_the_token(inbox, ann):
    group = group_of(ann, inbox, 3)
    cookie = "inbox_session=" + ann.get_cookie("inbox_session")["value"]
    ann.get(f"{inbox.pages}/groups/{group}")
    csrf = ann.find_element(By.CSS_SELECTOR, "#triage input[name=csrf]").get_attribute("value")
    for path, data, status in ((f"/groups/{group}/triage", "status=ignored", 403),
                               (f"/groups/{group}/triage", f"status=ignored&csrf={csrf}&ticket=javascript:alert(1)",
                                400),
                               (f"/groups/{group}/notes", "body=x&csrf=guess", 403),
                               (f"/groups/{group}/merge", f"into={group}&csrf={csrf}", 400),
                               ("/groups/bulk", "group=1&status=ignored", 403),
                               (f"/groups/{group}/triage", f"owner=nobody-of-ours&csrf={csrf}", 400),
                               ("/reports/1/move", f"group=999999&csrf={csrf}", 400)):
        assert post(inbox.pages + path, data, cookie) == status, path
    ann.get(f"{inbox.pages}/groups/{group}")
    assert text(ann, "status") != "ignored"


def post(url, data, cookie):
    headers = {"Content-Type": "application/x-www-form-urlencoded", "Cookie": cookie}
    req = urllib.request.Request(url, data=data.encode(), headers=headers)
    try:
        with urllib.request.urlopen(req) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def test_a_resolved_group_reopens_as_a_regression_in_a_newer_version(inbox, ann):
    group = group_of(ann, inbox, 1)
    ann.get(f"{inbox.pages}/groups/{group}")
    triage(ann, status="resolved")
    assert text(ann, "status") == "resolved in version 5.4.3.211"  # the newest seen
    error = SAVE_ERROR.format(path="C:\\x.kv", addr=1, code=2)
    assert send(inbox, report("Still failing", version="5.4.3.200", client=error)) == 200
    wait_grouped(inbox, len(REPORTS) + 1)
    ann.get(f"{inbox.pages}/groups/{group}")
    assert text(ann, "status") == "resolved in version 5.4.3.211"  # an older version: not a regression
    assert send(inbox, report("Back again", version="5.5.0.1", client=error)) == 200
    wait_grouped(inbox, len(REPORTS) + 2)
    ann.get(f"{inbox.pages}/groups/{group}")
    assert text(ann, "status") == "new regression"
    assert "inbox regression: reopened as a regression: report 7 of version 5.5.0.1, resolved in 5.4.3.211" \
        in text(ann, "history")
    assert text(ann, "count") == "4"


def test_merging_groups_and_moving_a_report(inbox, ann):
    blurry, hostile = group_of(ann, inbox, 4), group_of(ann, inbox, 5)
    ann.get(f"{inbox.pages}/groups/{hostile}")
    ann.find_element(By.ID, "merge-into").send_keys(str(blurry))
    click_and_wait(ann, ann.find_element(By.ID, "merge-do"))
    assert ann.current_url == f"{inbox.pages}/groups/{blurry}"
    assert text(ann, "count") == "2"
    assert group_of(ann, inbox, 5) == blurry
    ann.get(f"{inbox.pages}/groups/{hostile}")  # the merged group leads to the other one
    assert ann.current_url == f"{inbox.pages}/groups/{blurry}"
    # A report moved back into a group of its own kind.
    preview = group_of(ann, inbox, 3)
    ann.get(f"{inbox.pages}/reports/5")
    ann.find_element(By.ID, "move-group").send_keys(str(preview))
    click_and_wait(ann, ann.find_element(By.ID, "move-do"))
    assert group_of(ann, inbox, 5) == preview
    ann.get(f"{inbox.pages}/groups/{blurry}")
    assert text(ann, "count") == "1"
    assert "report 5 moved to group" in text(ann, "history")


def test_bulk_changes_from_the_list(inbox, ann):
    targets = {group_of(ann, inbox, 1), group_of(ann, inbox, 4)}
    ann.get(f"{inbox.pages}/groups")
    for box in ann.find_elements(By.CSS_SELECTOR, "input[name=group]"):
        if int(box.get_attribute("value")) in targets:
            box.click()
    Select(ann.find_element(By.ID, "bulk-status")).select_by_visible_text("ignored")
    Select(ann.find_element(By.ID, "bulk-owner")).select_by_visible_text("ann")
    click_and_wait(ann, ann.find_element(By.ID, "bulk-apply"))
    assert text(ann, "done") == "2 groups changed"
    ann.get(f"{inbox.pages}/groups?status=ignored&owner=ann")
    assert {int(a.text) for a in ann.find_elements(By.CSS_SELECTOR, "table.groups td:nth-child(2) a")} == targets


def listed(driver):
    return [a.text for a in driver.find_elements(By.CSS_SELECTOR, "table.reports td:first-child a")]


def test_search_over_descriptions_and_logs_with_filters(inbox, ann):
    cases = [
        ("search=renderer", ["3"]),  # only in the product log
        ("search=drawing", ["2"]),  # only in the description
        ("search=cannot+save", None),  # in the client logs of 1, 2, 6, 7
        ("search=cannot+renderer", []),  # every word must be there
        ("search=%22%3B%2A%25", []),  # query syntax of the index is searched as words, harmlessly
        ("version=5.4.3.211", ["2"]),
        ("winver=Windows+XP+Service+Pack+2%2C+build+2600", ["2"]),
        ("since=2000-01-01&until=2000-12-31", []),
        ("sort=oldest&per=2", ["1", "2"]),
    ]
    for query, expected in cases:
        ann.get(f"{inbox.pages}/?{query}")
        if expected is None:
            assert {"1", "2"} <= set(listed(ann)) and "3" not in listed(ann), query
        else:
            assert listed(ann) == expected, query
    ann.get(f"{inbox.pages}/groups")
    ann.get(f"{inbox.pages}/")
    ann.find_element(By.ID, "search").send_keys("blurry")
    click_and_wait(ann, ann.find_element(By.ID, "show"))
    assert listed(ann) == ["4"]


def test_pages_of_the_list_do_not_shift_as_reports_arrive(inbox, ann):
    ann.get(f"{inbox.pages}/?per=2")
    first = listed(ann)
    click_and_wait(ann, ann.find_element(By.CSS_SELECTOR, "a[rel=next]"))
    second = listed(ann)
    assert len(second) == 2 and int(second[0]) == int(first[-1]) - 1
    count = len(inbox.rows())
    assert send(inbox, report("Arrived while paging")) == 200
    wait_grouped(inbox, count + 1)
    click_and_wait(ann, ann.find_element(By.CSS_SELECTOR, "a[rel=next]"))
    assert int(listed(ann)[0]) == int(second[-1]) - 1  # the new report did not push this page


def test_who_saw_personal_data_is_kept(inbox, ann):
    ann.get(f"{inbox.pages}/reports/2")
    assert "ann personal data viewed" in text(ann, "viewed")
    ann.get(f"{inbox.pages}/audit")
    rows = ann.find_elements(By.CSS_SELECTOR, "#audit tbody tr")
    assert any("personal data viewed" in r.text and r.text.split()[3] == "ann" for r in rows)


def test_trends_are_charts_without_script(inbox, ann):
    ann.get(f"{inbox.pages}/trends")
    for image in ("by-version", "by-windows"):
        assert loaded(ann, ann.find_element(By.ID, image))
    cookie = "inbox_session=" + ann.get_cookie("inbox_session")["value"]
    req = urllib.request.Request(inbox.pages + "/trends/windows.png", headers={"Cookie": cookie})
    with urllib.request.urlopen(req) as r:
        assert r.headers["Content-Type"] == "image/png" and r.read(8) == b"\x89PNG\r\n\x1a\n"
        assert "script-src" not in r.headers["Content-Security-Policy"]
    assert post(inbox.pages + "/trends/other.png", "", cookie) in (404, 405)


def test_reports_stored_before_groups_existed_are_grouped_at_start(make_inbox, driver):
    inbox = make_inbox("--rate-count", "0")
    inbox.add_account("ann", PASSWORD)
    for data in REPORTS[:2]:
        assert send(inbox, data) == 200
    wait_grouped(inbox, 2)
    inbox.stop()
    engine = inbox.engine()
    with engine.begin() as conn:  # as an inbox without groups left them
        conn.execute(sa.text("DELETE FROM report_texts"))
        conn.execute(sa.text("DELETE FROM report_groups"))
        conn.execute(sa.text("UPDATE reports SET group_id = NULL"))
    engine.dispose()
    inbox.start()
    wait_grouped(inbox, 2)
    driver.delete_all_cookies()
    log_in(driver, inbox.pages, "ann", PASSWORD)
    driver.get(f"{inbox.pages}/groups")
    assert [c.text for c in driver.find_elements(By.CSS_SELECTOR, "table.groups td.count")] == ["2"]
    driver.get(f"{inbox.pages}/?search=drawing")
    assert listed(driver) == ["2"]
