"""Notifications against a real SMTP server (aiosmtpd) and a real webhook
listener on loopback, on SQLite and PostgreSQL: each account gets what it
chose, by e-mail (STARTTLS and login) and by webhook; the daily digest; a mail
server that is down delays the mail and never an upload; secrets stay out of
the log and the pages."""
import datetime
import email
import email.policy
import hashlib
import ssl

import alembic.command
import pytest
import sqlalchemy as sa
from selenium.webdriver.common.by import By

from browser import chromium
from inbox import notify, schema
from inbox.engine import make_engine
from inbox.config import Settings
from inbox.queries import Database
from inboxserver import Inbox, free_port
from mailwebhook import Webhook, make_certificate, smtp_server, wait_for
from test_workbench import wait_grouped
from uploads import feed_zip, userinpt
from workbench import PASSWORD, press, session_of, upload


def parsed(message):
    return email.message_from_string(message[1], policy=email.policy.default)


@pytest.fixture
def webhook():
    hook = Webhook()
    yield hook
    hook.stop()


def test_group_events_reach_the_accounts_that_chose_them(backend, tmp_path, webhook, caplog):
    cert, key = make_certificate(tmp_path)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    port = free_port()
    controller, mailbox = smtp_server(port, context)
    password_file = tmp_path / "smtp-password"
    password_file.write_text("mail secret 1\n")
    settings = Settings(data=str(tmp_path), database_url=backend, smtp_host="127.0.0.1", smtp_port=port,
                        smtp_starttls=True, smtp_ca_file=cert, smtp_user="inbox", mail_from="inbox@example.com",
                        smtp_password_file=str(password_file), digest_hour=23)
    db = Database(settings.database_url)
    db.migrate()
    ids = {}
    for name, choices in (("ann", dict(email="ann@example.com", notify_new_group=True, notify_regression=True)),
                          ("hook", dict(webhook_url=webhook.url, notify_regression=True)),
                          ("quiet", dict(email="quiet@example.com")),
                          ("gone", dict(email="gone@example.com", webhook_url=webhook.url, notify_new_group=True,
                                        notify_regression=True))):
        db.add_account(name, "scrypt$x", "manager" if name == "ann" else "viewer")
        ids[name] = db.account(name)["id"]
        db.set_notification_choices(ids[name], **choices)
    assert db.change_account(ids["gone"], ids["ann"], disabled=True) is None
    notifier = notify.Notifier(settings, db)
    try:
        assert not notify.group_event("new_group", {"id": 1})  # no notifier running: nothing
        notifier.start()
        assert notify.group_event("new_group", {"id": 7, "title": "Crash in\r\nBcc: x@y Options", "reports": 3})
        assert notify.group_event("regression", {"id": 8, "title": "Freeze on start", "version": "5.4.3.211"})
        assert wait_for(lambda: len(mailbox.messages) == 2 and len(webhook.received) == 1)
        assert wait_for(lambda: outbox_empty(db))
    finally:
        notifier.stop()
        controller.stop()
    assert set(mailbox.logins) == {("inbox", "mail secret 1")}
    assert [m[0] for m in mailbox.messages] == [["ann@example.com"], ["ann@example.com"]]
    first, second = (parsed(m) for m in mailbox.messages)
    assert first["Subject"] == "[report inbox] New group: Crash in Bcc: x@y Options" and first["Bcc"] is None
    assert "reports: 3" in first.get_content()
    assert second["Subject"] == "[report inbox] Regression: Freeze on start"
    path, headers, payload = webhook.received[0]
    assert path == "/hooks/secret-path-4711" and headers["Content-Type"] == "application/json"
    assert payload["event"] == "regression" and payload["data"]["version"] == "5.4.3.211"
    assert "mail secret" not in caplog.text and "secret-path" not in caplog.text
    db.dispose()


def outbox_empty(db):
    with db.engine.connect() as conn:
        return conn.exec_driver_sql("SELECT COUNT(*) FROM outbox").scalar_one() == 0


def test_the_digest_waits_for_a_mail_server_that_is_down_and_uploads_go_on(make_inbox, tmp_path, webhook):
    port = free_port()
    password_file = tmp_path / "smtp-password"
    password_file.write_text("mail secret 1\n")
    inbox = make_inbox("--smtp-host", "127.0.0.1", "--smtp-port", str(port), "--smtp-user", "inbox",
                       "--smtp-password-file", str(password_file), "--digest-hour", "0", "--notify-retry", "0.2")
    inbox.add_account("lead", PASSWORD)
    upload(inbox, version="5.4.3.210")
    upload(inbox, version="5.4.3.211")
    driver = chromium()
    try:
        session_of(driver, inbox, "lead")
        driver.get(inbox.pages + "/settings")
        driver.find_element(By.ID, "email").send_keys("lead@example.com")
        driver.find_element(By.ID, "webhook").send_keys(webhook.url)
        driver.find_element(By.ID, "notify-digest").click()
        press(driver, "#save")
        assert driver.find_element(By.ID, "done").text == "Saved."
        assert driver.find_element(By.ID, "webhook-set").text.startswith("A webhook is set.")
        assert "secret-path" not in driver.page_source
        assert driver.find_element(By.ID, "notify-digest").is_selected()
        assert driver.find_element(By.ID, "email").get_attribute("value") == "lead@example.com"
    finally:
        driver.quit()
    assert wait_for(lambda: len(webhook.received) == 1)
    digest = webhook.received[0][2]
    assert digest["event"] == "digest" and digest["data"]["reports"] == 2
    assert digest["data"]["by_version"] == {"5.4.3.210": 1, "5.4.3.211": 1}
    assert digest["data"]["day"] == datetime.datetime.utcnow().strftime("%Y-%m-%d")
    upload(inbox)  # the mail server is still down: uploads are stored all the same
    controller, mailbox = smtp_server(port)
    try:
        assert wait_for(lambda: len(mailbox.messages) == 1)
    finally:
        controller.stop()
    message = parsed(mailbox.messages[0])
    assert message["To"] == "lead@example.com" and "2 reports received" in message.get_content()
    assert set(mailbox.logins) == {("inbox", "mail secret 1")}
    assert len(webhook.received) == 1  # once a day
    with open(inbox.log, encoding="utf-8", errors="replace") as f:
        log = f.read()
    assert "delayed" in log and "mail secret" not in log and "secret-path" not in log


def test_the_first_start_after_the_upgrade_to_groups_tells_only_of_new_groups(backend, tmp_path):
    """Reports kept before groups existed are grouped on the first start after
    the upgrade, without a burst of "new group" mails; a problem first seen
    after the start is told as before."""
    data = tmp_path / "data"
    (data / "blobs").mkdir(parents=True)
    url = backend or f"sqlite:///{data}/inbox.db"
    engine = make_engine(url, migrating=True)
    with engine.begin() as conn:
        alembic.command.upgrade(schema._alembic_config(conn), "0003")  # the inbox before groups
        conn.execute(sa.text("INSERT INTO accounts (name, password_hash, created_at) VALUES ('lead', 'scrypt$x', "
                             "'2026-01-01 00:00:00')"))
    engine.dispose()
    old = []
    for n, error in enumerate(("cannot open the catalogue", "out of memory in the preview", "toolbar missing")):
        payload = feed_zip([("kvClient.log", f"10:00 start\r\n10:01 ERROR: {error}\r\n".encode()),
                            ("userinpt.txt", userinpt(description=f"old problem {n}"))])
        sha = hashlib.sha256(payload).hexdigest()
        (data / "blobs" / sha).write_bytes(payload)
        old.append(dict(received_at=datetime.datetime.utcnow() - datetime.timedelta(days=3 - n),
                        client_address="127.0.0.1", user_name="Ann", version="5.4.3.209",
                        description=f"old problem {n}", filename="C:\\feed.zip", header_line=b"x", sha256=sha,
                        size=len(payload), archive_problem=None, winver=None, entries=[], user_block={},
                        versions=[], processes=[]))
    db = Database(url)
    db.add_reports(old, duplicate_window=0)
    db.dispose()

    port = free_port()
    controller, mailbox = smtp_server(port)
    inbox = Inbox(data, database=backend, extra=["--smtp-host", "127.0.0.1", "--smtp-port", str(port)])
    try:
        assert inbox.command("migrate").returncode == 0  # the upgrade
        db = Database(url)
        db.set_notification_choices(db.account("lead")["id"], email="lead@example.com", notify_new_group=True)
        db.dispose()
        inbox.start()
        wait_grouped(inbox, 3)
        upload(inbox, payload=feed_zip([("kvClient.log", b"10:00 start\r\n10:01 ERROR: printer vanished\r\n"),
                                        ("userinpt.txt", userinpt(description="new problem"))]))
        wait_grouped(inbox, 4)
        assert wait_for(lambda: mailbox.messages)
        engine = inbox.engine()

        def count(table):
            with engine.connect() as conn:
                return conn.execute(sa.text(f"SELECT count(*) FROM {table}")).scalar_one()

        try:
            assert wait_for(lambda: count("outbox") == 0)  # everything due has gone out
            assert count("report_groups") == 4
        finally:
            engine.dispose()
        [(to, text)] = mailbox.messages
        message = email.message_from_string(text, policy=email.policy.default)
        assert to == ["lead@example.com"] and "printer vanished" in message["Subject"]
    finally:
        inbox.stop()
        controller.stop()
