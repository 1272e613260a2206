"""The queries: reports, accounts, sessions and API tokens, read and written with
SQLAlchemy's expression language (SQLite by default, PostgreSQL by URL); one
PostgreSQL pair of statements, sent in one round trip, is SQL."""
import datetime
import hashlib
import secrets

import sqlalchemy as sa

from . import schema
from .engine import make_engine
from .roles import MANAGER
from .schema import accounts, api_tokens, reports, sessions


def utcnow():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def report_row(address, fields, header_line, codepage, sha256, size, feed):
    """The row of a received report: the part header's fields (decoded), the
    header line as it came, the code page its text was read in, the archive's
    hash and size, and what was read from it."""
    return {
        "received_at": utcnow(),
        "client_address": address[:64],
        "user_name": _text(fields["user"]),
        "version": _text(fields["version"]),
        "description": _text(fields["usertext"]),
        "filename": _text(fields["filename"]),
        "header_line": header_line,
        "codepage": codepage,
        "sha256": sha256,
        "size": size,
        "archive_problem": _text(feed.problem),
        "winver": _text(feed.winver),
        "entries": feed.entries,
        "user_block": feed.user,
        "versions": feed.versions,
        "processes": feed.processes,
    }


def _text(value):
    """A text column's value. PostgreSQL's text cannot hold NUL, SQLite's can:
    on both it is stored as U+2400 (the header line keeps the bytes as they
    came)."""
    return value.replace("\0", "\u2400") if value else value


class Database:
    def __init__(self, url):
        self.engine = make_engine(url)

    def migrate(self):
        return schema.migrate(self.engine.url)

    def dispose(self):
        self.engine.dispose()

    # Reports

    def add_reports(self, rows, duplicate_window, conn=None):
        """Stores received reports in one transaction, on `conn` (a connection
        the caller keeps, with no transaction begun) or one of the pool. A row
        whose archive and header line are those of a report received in the
        last `duplicate_window` seconds, or of an earlier row of `rows`, is
        that report (a client sending again what it could not confirm): nothing
        new is stored for it. Returns, for each row, whether it was added."""
        if conn is None:
            with self.engine.connect() as conn:
                return self.add_reports(rows, duplicate_window, conn)
        since = utcnow() - datetime.timedelta(seconds=duplicate_window)
        shas = sorted({row["sha256"] for row in rows})
        with conn.begin():
            if conn.dialect.name == "postgresql":
                # Another process storing one of these archives waits at the
                # lock until its transaction ends (locks taken in one order);
                # the second statement, with a snapshot of its own, then sees
                # what that one stored. One round trip for both.
                found = conn.exec_driver_sql(
                    "SELECT count(pg_advisory_xact_lock(k)) FROM unnest(%(keys)s::bigint[]) AS k; "
                    "SELECT sha256, header_line FROM reports WHERE sha256 = ANY(%(shas)s) AND received_at >= %(since)s",
                    {"keys": [int(sha[:15], 16) for sha in shas], "shas": shas, "since": since})
            else:
                # The write lock first, so that another process's check and
                # insert of the same report cannot come between these.
                conn.exec_driver_sql("BEGIN IMMEDIATE")
                found = conn.execute(sa.select(reports.c.sha256, reports.c.header_line)
                                     .where(reports.c.sha256.in_(shas), reports.c.received_at >= since))
            known = {(sha, bytes(line)) for sha, line in found}
            added, new = [], []
            for row in rows:
                key = (row["sha256"], bytes(row["header_line"]))
                added.append(key not in known)
                if key not in known:
                    known.add(key)
                    new.append(row)
            if new:
                conn.execute(reports.insert(), new)
        return added

    def report(self, report_id):
        with self.engine.connect() as conn:
            row = conn.execute(sa.select(reports).where(reports.c.id == report_id)).first()
            return row._asdict() if row else None

    @staticmethod
    def report_query():
        """Every report's list columns, newest first (a condition is added by the caller)."""
        return sa.select(reports.c.id, reports.c.received_at, reports.c.user_name, reports.c.version,
                         reports.c.winver, reports.c.description, reports.c.archive_problem,
                         reports.c.client_address, reports.c.size
                         ).order_by(reports.c.received_at.desc(), reports.c.id.desc())

    def referenced_blobs(self, hashes):
        """Those of the archives' hashes that some report refers to."""
        query = sa.select(reports.c.sha256).where(reports.c.sha256.in_(list(hashes))).distinct()
        with self.engine.connect() as conn:
            return set(conn.execute(query).scalars())

    def distinct_values(self, column, limit=200):
        col = reports.c[column]
        with self.engine.connect() as conn:
            return [v for (v,) in conn.execute(
                sa.select(col).where(col.is_not(None)).group_by(col).order_by(col).limit(limit))]

    # Accounts and sessions

    def set_account(self, name, password_hash, role=MANAGER):
        """Creates an account, or gives an existing one a new password (which
        ends its sessions). Returns whether it was created."""
        with self.engine.begin() as conn:
            row = conn.execute(sa.select(accounts.c.id).where(accounts.c.name == name)).first()
            if row:
                conn.execute(accounts.update().where(accounts.c.id == row.id).values(password_hash=password_hash))
                conn.execute(sessions.delete().where(sessions.c.account_id == row.id))
                return False
            conn.execute(accounts.insert().values(name=name, password_hash=password_hash, created_at=utcnow(),
                                                  role=role))
            return True

    def add_account(self, name, password_hash, role):
        """A new account; False when the name is taken."""
        try:
            with self.engine.begin() as conn:
                conn.execute(accounts.insert().values(name=name, password_hash=password_hash, created_at=utcnow(),
                                                      role=role))
            return True
        except sa.exc.IntegrityError:
            return False

    def account(self, name):
        with self.engine.connect() as conn:
            row = conn.execute(sa.select(accounts).where(accounts.c.name == name)).first()
            return row._asdict() if row else None

    def account_by_id(self, account_id):
        with self.engine.connect() as conn:
            row = conn.execute(sa.select(accounts).where(accounts.c.id == account_id)).first()
            return row._asdict() if row else None

    def list_accounts(self):
        query = sa.select(accounts.c.id, accounts.c.name, accounts.c.role, accounts.c.disabled,
                          accounts.c.created_at).order_by(accounts.c.name)
        with self.engine.connect() as conn:
            return [r._asdict() for r in conn.execute(query)]

    def change_account(self, account_id, acting_id, disabled=None, delete=False):
        """Disables, enables or deletes an account other than the acting one,
        in one transaction that keeps at least one enabled manager. Disabling
        or deleting ends the account's sessions at once (and its API tokens
        stop working). Returns None when done, else why not."""
        if account_id == acting_id:
            return "You cannot disable or delete your own account."
        try:
            with self.engine.begin() as conn:
                self._change_account(conn, account_id, disabled, delete)
        except _Refused as e:
            return str(e)
        return None

    @staticmethod
    def _change_account(conn, account_id, disabled, delete):
        if conn.dialect.name == "postgresql":  # two managers removing each other at once: one waits
            conn.execute(sa.text("LOCK TABLE accounts IN SHARE ROW EXCLUSIVE MODE"))
        if conn.execute(sa.select(accounts.c.id).where(accounts.c.id == account_id)).first() is None:
            raise _Refused("No such account.")
        where = accounts.c.id == account_id
        if delete:
            conn.execute(sessions.delete().where(sessions.c.account_id == account_id))
            conn.execute(accounts.delete().where(where))
        else:
            conn.execute(accounts.update().where(where).values(disabled=disabled))
            if disabled:
                conn.execute(sessions.delete().where(sessions.c.account_id == account_id))
        managers = conn.execute(sa.select(sa.func.count()).select_from(accounts).where(
            accounts.c.role == MANAGER, accounts.c.disabled == sa.false())).scalar_one()
        if managers == 0:
            raise _Refused("At least one enabled manager must remain.")

    def new_session(self, account_id, lifetime):
        token = secrets.token_urlsafe(32)
        csrf = secrets.token_urlsafe(32)
        with self.engine.begin() as conn:
            conn.execute(sessions.delete().where(sessions.c.expires_at < utcnow()))
            conn.execute(sessions.insert().values(token_hash=_token_hash(token), account_id=account_id, csrf=csrf,
                                                  expires_at=utcnow() + lifetime))
        return token

    def session(self, token):
        """The live session of a cookie token: dict with the account's name, id
        and role, and the session's csrf. None for a disabled account."""
        query = (sa.select(sessions.c.csrf, sessions.c.expires_at, accounts.c.name, accounts.c.id, accounts.c.role)
                 .join(accounts, accounts.c.id == sessions.c.account_id)
                 .where(sessions.c.token_hash == _token_hash(token), accounts.c.disabled == sa.false()))
        with self.engine.connect() as conn:
            row = conn.execute(query).first()
        if row is None or row.expires_at < utcnow():
            return None
        return {"account": row.name, "account_id": row.id, "role": row.role, "csrf": row.csrf}

    def end_session(self, token):
        with self.engine.begin() as conn:
            conn.execute(sessions.delete().where(sessions.c.token_hash == _token_hash(token)))

    # Notification choices

    def notification_choices(self, account_id):
        query = sa.select(accounts.c.email, accounts.c.webhook_url.is_not(None).label("webhook_set"),
                          accounts.c.notify_new_group, accounts.c.notify_regression, accounts.c.notify_digest
                          ).where(accounts.c.id == account_id)
        with self.engine.connect() as conn:
            return conn.execute(query).one()._asdict()

    def set_notification_choices(self, account_id, webhook_url=None, **values):
        """Sets the e-mail address and choices; the webhook only when given
        ("" removes it)."""
        if webhook_url is not None:
            values["webhook_url"] = webhook_url or None
        with self.engine.begin() as conn:
            conn.execute(accounts.update().where(accounts.c.id == account_id).values(**values))

    # API tokens: only their hashes are kept

    def new_api_token(self, account_id, name):
        token = "kvi_" + secrets.token_urlsafe(32)
        with self.engine.begin() as conn:
            conn.execute(api_tokens.insert().values(account_id=account_id, name=name, token_hash=_token_hash(token),
                                                    created_at=utcnow()))
        return token

    def api_tokens(self, account_id):
        query = (sa.select(api_tokens.c.id, api_tokens.c.name, api_tokens.c.created_at, api_tokens.c.last_used_at)
                 .where(api_tokens.c.account_id == account_id).order_by(api_tokens.c.id))
        with self.engine.connect() as conn:
            return [r._asdict() for r in conn.execute(query)]

    def revoke_api_token(self, account_id, token_id):
        with self.engine.begin() as conn:
            return conn.execute(api_tokens.delete().where(api_tokens.c.id == token_id,
                                                          api_tokens.c.account_id == account_id)).rowcount > 0

    def api_session(self, token):
        """The account behind an API token (as session() gives it, without
        csrf), or None; notes when the token was last used."""
        query = (sa.select(api_tokens.c.id.label("token_id"), api_tokens.c.last_used_at, accounts.c.name,
                           accounts.c.id, accounts.c.role)
                 .join(accounts, accounts.c.id == api_tokens.c.account_id)
                 .where(api_tokens.c.token_hash == _token_hash(token), accounts.c.disabled == sa.false()))
        with self.engine.connect() as conn:
            row = conn.execute(query).first()
        if row is None:
            return None
        now = utcnow()
        if row.last_used_at is None or now - row.last_used_at > datetime.timedelta(minutes=1):
            with self.engine.begin() as conn:
                conn.execute(api_tokens.update().where(api_tokens.c.id == row.token_id).values(last_used_at=now))
        return {"account": row.name, "account_id": row.id, "role": row.role, "csrf": None}


class _Refused(Exception):
    pass


def _token_hash(token):
    return hashlib.sha256(token.encode()).hexdigest()


