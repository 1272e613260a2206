"""Deleting reports, on SQLite and PostgreSQL: one report from its page, all of
one person's reports in one action, the purge of old reports as a command and
on serve's schedule; archives go with the last report that uses them, and the
record of a deletion holds nothing of the person."""
import datetime
import hashlib
import os
import time

import pytest
import sqlalchemy as sa
from selenium.webdriver.common.by import By

from browser import chromium
from inbox.blobs import BlobStore
from inbox.queries import Database
from inbox.retention import Retention
from inboxserver import Inbox
from uploads import feed_zip
from workbench import PASSWORD, call, press, session_of, texts, upload


@pytest.fixture(scope="module")
def driver():
    driver = chromium()
    yield driver
    driver.quit()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def query(inbox, sql):
    engine = inbox.engine()
    try:
        with engine.begin() as conn:
            result = conn.execute(sa.text(sql))
            return [tuple(r) for r in result] if result.returns_rows else None
    finally:
        engine.dispose()


def test_a_report_and_then_everything_of_one_person_are_deleted_through_the_pages(make_inbox, driver):
    inbox = make_inbox("--blob-grace", "0", "--duplicate-window", "0")  # report 2 is report 1 sent again
    inbox.add_account("lead", PASSWORD)
    shared, bobs, annies = (feed_zip(name="Ann", email="ann@example.com"), feed_zip(name="Bob", email="b@x.org"),
                            feed_zip(name="Annie", email="ANN@Example.com "))
    upload(inbox, name="Ann", payload=shared)  # 1
    upload(inbox, name="Ann", payload=shared)  # 2: the same archive
    upload(inbox, name="Bob", payload=bobs)  # 3
    upload(inbox, name="Annie", payload=annies)  # 4: the same e-mail address, written otherwise
    upload(inbox, name="Zed", email="zed@example.org")  # 5
    assert {sha(shared), sha(bobs), sha(annies)} <= set(inbox.blobs())
    lead = session_of(driver, inbox, "lead")

    for report_id in (3, 2):
        driver.get(inbox.pages + f"/reports/{report_id}")
        press(driver, "#delete-report")
        assert driver.current_url.startswith(inbox.pages + "/?")
        assert driver.find_element(By.ID, "done").text == f"Report {report_id} deleted."
    assert texts(driver, "table.reports td:first-child a") == ["5", "4", "1"]
    for path in ("/reports/3", "/reports/3/feed.zip", "/reports/3/entries/0", "/reports/3/screenshot.jpg"):
        assert call(inbox, "GET", path, cookie=lead)[0] == 404, path
    assert sha(bobs) not in inbox.blobs()
    assert sha(shared) in inbox.blobs()  # report 1 still uses it

    driver.get(inbox.pages + "/privacy")
    driver.find_element(By.ID, "who").send_keys("Ann@example.com")
    press(driver, "#find")
    assert driver.find_element(By.ID, "found").text == "2 reports of Ann@example.com."
    assert texts(driver, "table.reports td:first-child a") == ["4", "1"]
    press(driver, "#delete-person")
    assert driver.find_element(By.ID, "done").text == "2 reports deleted."
    driver.get(inbox.pages + "/")
    assert texts(driver, "table.reports td:first-child a") == ["5"]
    assert sha(shared) not in inbox.blobs() and sha(annies) not in inbox.blobs()
    assert [r["id"] for r in inbox.rows()] == [5]

    records = query(inbox, "SELECT kind, reports, account_id FROM deletions ORDER BY id")
    assert records == [("report", 1, 1), ("report", 1, 1), ("person", 2, 1)]
    everything = repr(query(inbox, "SELECT * FROM deletions")).lower()
    assert "ann" not in everything and "example" not in everything


def age(inbox, report_id, days):
    when = datetime.datetime.utcnow() - datetime.timedelta(days=days)
    query(inbox, f"UPDATE reports SET received_at = '{when:%Y-%m-%d %H:%M:%S}' WHERE id = {report_id}")


def test_old_reports_are_purged_by_the_command_and_on_serves_schedule(make_inbox, tmp_path, backend):
    inbox = make_inbox()
    payloads = [feed_zip(description=f"report {n}") for n in range(3)]
    for payload in payloads:
        upload(inbox, payload=payload)
    age(inbox, 1, 40)
    age(inbox, 2, 29)
    result = inbox.command("purge", "--older-than", "30", "--blob-grace", "0")
    assert result.returncode == 0, result.stderr
    assert "1 reports older than 30 days deleted" in result.stdout
    assert [r["id"] for r in inbox.rows()] == [2, 3]
    assert sha(payloads[0]) not in inbox.blobs() and sha(payloads[1]) in inbox.blobs()
    assert inbox.command("purge", "--older-than", "-1").returncode == 2

    inbox.stop()
    age(inbox, 2, 31)
    again = Inbox(inbox.data, database=backend, extra=["--retention-days", "30", "--blob-grace", "0"]).start()
    try:
        deadline = time.monotonic() + 60
        while [r["id"] for r in again.rows()] != [3] and time.monotonic() < deadline:
            time.sleep(0.2)
        assert [r["id"] for r in again.rows()] == [3]
        assert query(again, "SELECT kind, reports, account_id FROM deletions ORDER BY id") == [
            ("retention", 1, None), ("retention", 1, None)]
    finally:
        again.stop()


def test_an_archive_no_report_uses_is_kept_through_the_grace_period(backend, tmp_path):
    db = Database(backend or f"sqlite:///{tmp_path}/inbox.db")
    db.migrate()
    blobs = BlobStore(tmp_path)
    retention = Retention(db, blobs, grace=600)
    hashes = []
    for n in range(2):
        data = f"archive {n}".encode()
        hashes.append(sha(data))
        with open(blobs.path(hashes[-1]), "wb") as f:
            f.write(data)
        db.add_reports([dict(received_at=datetime.datetime(2026, 1, 1), client_address="127.0.0.1", user_name="Ann",
                             version="1.0", description="x", filename="C:\\feed.zip", header_line=b"x",
                             sha256=hashes[-1], size=9, archive_problem=None, winver=None, entries=[],
                             user_block={"Email": "ann@example.com"}, versions=[], processes=[])],
                       duplicate_window=0)
    try:
        assert retention.delete_report(1)
        assert not retention.delete_report(1)
        assert os.path.exists(blobs.path(hashes[0]))  # new: an upload of the same bytes may be committing it
        old = time.time() - 601
        for h in hashes:
            os.utime(blobs.path(h), (old, old))
        assert retention.sweep_blobs() == 1
        assert not os.path.exists(blobs.path(hashes[0])) and os.path.exists(blobs.path(hashes[1]))
        # The collection's rule holds for deletions too: an archive an upload of
        # this process is committing stays, however old.
        committing = Retention(db, blobs, grace=0, busy={hashes[1]})
        assert committing.delete_report(2) and os.path.exists(blobs.path(hashes[1]))
        assert committing.sweep_blobs() == 0 and Retention(db, blobs, grace=0).sweep_blobs() == 1
    finally:
        db.dispose()
