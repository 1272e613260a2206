"""Notifications: e-mail (SMTP, with STARTTLS and login when set) and webhooks
(a JSON POST) on a new group of reports, on a regression, and as a daily
digest; each account chooses what it gets (accounts.notify_*).

Nothing here waits in the way of an upload or a page: `group_event()` only
hands the event to the notifier's thread, which writes what is due into the
outbox table and sends it from there. A mail server or webhook that is down
delays its messages, tried again later with a growing pause (at most an hour),
for at most MAX_ATTEMPTS tries. The SMTP password and the webhook addresses
are secrets: they go into no log and no page."""
import datetime
import email.message
import json
import logging
import queue
import re
import smtplib
import ssl
import threading
import urllib.error
import urllib.request

import sqlalchemy as sa

from .queries import utcnow
from .schema import accounts, digests, outbox, reports

log = logging.getLogger("inbox.notify")
EVENTS = {"new_group": ("notify_new_group", "New group"), "regression": ("notify_regression", "Regression")}
MAX_ATTEMPTS = 30
CLAIM = datetime.timedelta(minutes=10)  # a message being sent is not taken by another process meanwhile
POLL = 2.0  # seconds between looks at the outbox and the digest's hour

_current = None


def group_event(kind, summary):
    """The hook for a group of reports that was created ("new_group") or has
    regressed ("regression"); `summary` is a dict of plain values (e.g. id,
    title, version, reports, link). Returns at once and never raises; False
    when no notifier runs in this process (then nothing is sent)."""
    notifier = _current
    if notifier is None or kind not in EVENTS:
        return False
    notifier.events.put((kind, dict(summary)))
    notifier.wake.set()
    return True


def one_line(text, limit=200):
    return re.sub(r"[\x00-\x1f\x7f]+", " ", str(text))[:limit]


class Mailer:
    def __init__(self, settings):
        self.settings = settings
        self.password = None
        if settings.smtp_password_file:
            with open(settings.smtp_password_file, encoding="utf-8") as f:
                self.password = f.readline().rstrip("\r\n")

    def send(self, to, subject, text):
        s = self.settings
        message = email.message.EmailMessage()
        message["From"] = s.mail_from
        message["To"] = to
        message["Subject"] = one_line(subject)
        message.set_content(text)
        with smtplib.SMTP(s.smtp_host, s.smtp_port, timeout=30) as smtp:
            if s.smtp_starttls:
                smtp.starttls(context=ssl.create_default_context(cafile=s.smtp_ca_file))
            if s.smtp_user:
                smtp.login(s.smtp_user, self.password or "")
            smtp.send_message(message)


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


def post_webhook(url, payload, timeout=15):
    """POSTs the payload as JSON; any answer but 2xx raises."""
    request = urllib.request.Request(url, data=json.dumps(payload).encode("utf-8"), method="POST",
                                     headers={"Content-Type": "application/json", "User-Agent": "report-inbox"})
    with urllib.request.build_opener(_NoRedirect).open(request, timeout=timeout) as answer:
        answer.read(4096)


def event_message(kind, summary):
    title = one_line(summary.get("title", summary.get("id", "")))
    subject = f"[report inbox] {EVENTS[kind][1]}: {title}"
    text = "\n".join(f"{one_line(k, 50)}: {one_line(v, 1000)}" for k, v in summary.items()) + "\n"
    return {"event": kind, "subject": subject, "text": text, "data": summary}


def digest_message(conn, since, until):
    """The digest of the reports received in [since, until): how many, by
    version, and the newest report numbers (no reporter's text or name)."""
    window = sa.and_(reports.c.received_at >= since, reports.c.received_at < until)
    count = conn.execute(sa.select(sa.func.count()).select_from(reports).where(window)).scalar_one()
    by_version = conn.execute(sa.select(reports.c.version, sa.func.count()).where(window)
                              .group_by(reports.c.version).order_by(sa.func.count().desc(), reports.c.version)
                              .limit(20)).all()
    newest = [i for (i,) in conn.execute(sa.select(reports.c.id).where(window).order_by(reports.c.id.desc())
                                         .limit(20))]
    day = until.strftime("%Y-%m-%d")
    lines = [f"{count} reports received from {since:%Y-%m-%d %H:%M} to {until:%Y-%m-%d %H:%M} UTC.", ""]
    lines += [f"  {one_line(v, 100)}: {n}" for v, n in by_version]
    if newest:
        lines += ["", "Newest: " + ", ".join(f"#{i}" for i in newest)]
    data = {"day": day, "reports": count, "by_version": {v: n for v, n in by_version}, "newest": newest}
    return {"event": "digest", "subject": f"[report inbox] Digest {day}: {count} reports",
            "text": "\n".join(lines) + "\n", "data": data}


class Notifier:
    def __init__(self, settings, db):
        self.settings = settings
        self.db = db
        self.mailer = Mailer(settings) if settings.smtp_host else None
        self.events = queue.SimpleQueue()
        self.wake = threading.Event()
        self.stopping = False
        self.thread = threading.Thread(target=self._run, name="inbox-notify", daemon=True)

    def start(self):
        global _current
        _current = self
        self.thread.start()
        return self

    def stop(self):
        global _current
        if _current is self:
            _current = None
        self.stopping = True
        self.wake.set()
        if self.thread.is_alive():
            self.thread.join(60)

    def group_event(self, kind, summary):
        self.events.put((kind, dict(summary)))
        self.wake.set()

    def _run(self):
        while not self.stopping:
            self.wake.clear()
            for step in (self._store_events, self._queue_digest, self._deliver):
                try:
                    step()
                except Exception as e:  # noqa: BLE001 - tried again at the next turn
                    log.warning("notifications: %s failed: %s", step.__name__, type(e).__name__)
            self.wake.wait(POLL)

    def _recipients(self, conn, choice):
        query = sa.select(accounts.c.id, accounts.c.email, accounts.c.webhook_url).where(
            accounts.c[choice] == sa.true(), accounts.c.disabled == sa.false())
        out = []
        for account in conn.execute(query):
            if account.email and self.mailer:
                out.append((account.id, "email"))
            if account.webhook_url:
                out.append((account.id, "webhook"))
        return out

    def _enqueue(self, conn, recipients, message):
        now = utcnow()
        if recipients:
            conn.execute(outbox.insert(), [dict(account_id=a, channel=c, message=message, attempts=0, due_at=now)
                                           for a, c in recipients])

    def _store_events(self):
        while True:
            try:
                kind, summary = self.events.get_nowait()
            except queue.Empty:
                return
            with self.db.engine.begin() as conn:
                self._enqueue(conn, self._recipients(conn, EVENTS[kind][0]), event_message(kind, summary))

    def _queue_digest(self):
        now = utcnow()
        if now.hour < self.settings.digest_hour:
            return
        day = now.date()
        with self.db.engine.connect() as conn:
            if conn.execute(sa.select(digests.c.day).where(digests.c.day == day)).first():
                return
        try:
            with self.db.engine.begin() as conn:
                recipients = self._recipients(conn, "notify_digest")
                if not recipients:
                    return  # not yet marked: an account that chooses the digest today still gets it
                conn.execute(digests.insert().values(day=day, queued_at=now))  # one process wins the day
                self._enqueue(conn, recipients, digest_message(conn, now - datetime.timedelta(days=1), now))
        except sa.exc.IntegrityError:
            pass

    def _deliver(self):
        now = utcnow()
        query = (sa.select(outbox, accounts.c.email, accounts.c.webhook_url)
                 .join(accounts, accounts.c.id == outbox.c.account_id)
                 .where(outbox.c.due_at <= now).order_by(outbox.c.id).limit(20))
        with self.db.engine.connect() as conn:
            due = conn.execute(query).all()
        for row in due:
            if self.stopping:
                return
            with self.db.engine.begin() as conn:  # claimed, so that another process leaves it alone
                claimed = conn.execute(outbox.update().where(outbox.c.id == row.id, outbox.c.due_at == row.due_at)
                                       .values(due_at=now + CLAIM)).rowcount
            if claimed:
                self._send(row)

    def _send(self, row):
        message = row.message
        try:
            if row.channel == "email":
                if not (row.email and self.mailer):
                    raise LookupError("no address or no mail server")
                self.mailer.send(row.email, message["subject"], message["text"])
            else:
                if not row.webhook_url:
                    raise LookupError("no webhook")
                post_webhook(row.webhook_url, {"event": message["event"], "subject": message["subject"],
                                               "data": message["data"]})
        except LookupError:
            self._done(row.id)
        except Exception as e:  # noqa: BLE001 - the reason's kind is logged, never an address or password
            attempts = row.attempts + 1
            if attempts >= MAX_ATTEMPTS:
                log.warning("%s to account %d given up after %d attempts (%s)", row.channel, row.account_id,
                            attempts, type(e).__name__)
                self._done(row.id)
                return
            pause = min(self.settings.notify_retry * 2 ** row.attempts, 3600.0)
            log.info("%s to account %d delayed %.0f s (%s)", row.channel, row.account_id, pause, type(e).__name__)
            with self.db.engine.begin() as conn:
                conn.execute(outbox.update().where(outbox.c.id == row.id).values(
                    attempts=attempts, due_at=utcnow() + datetime.timedelta(seconds=pause)))
        else:
            self._done(row.id)

    def _done(self, outbox_id):
        with self.db.engine.begin() as conn:
            conn.execute(outbox.delete().where(outbox.c.id == outbox_id))
