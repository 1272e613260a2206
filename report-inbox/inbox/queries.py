"""The queries: reports, accounts and sessions, read and written with
SQLAlchemy's expression language only (SQLite by default, PostgreSQL by URL)."""
import datetime
import hashlib
import secrets

import sqlalchemy as sa
from sqlalchemy.dialects import postgresql

from . import schema
from .engine import make_engine
from .schema import accounts, reports, sessions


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

    def add_reports(self, rows, duplicate_window):
        """Stores received reports in one transaction. A row whose archive and
        header line are those of a report received in the last
        `duplicate_window` seconds, or of an earlier row of `rows`, is that
        report (a client sending again what it could not confirm): nothing new
        is stored for it. Returns, for each row, whether it was added."""
        since = utcnow() - datetime.timedelta(seconds=duplicate_window)
        shas = sorted({row["sha256"] for row in rows})
        with self.engine.begin() as conn:
            if conn.dialect.name == "postgresql":
                # Another process storing one of these archives waits here
                # until this transaction ends (locks taken in one order).
                keys = sa.func.unnest(sa.bindparam("keys", [int(sha[:15], 16) for sha in shas],
                                                   type_=postgresql.ARRAY(sa.BigInteger))).column_valued("k")
                conn.execute(sa.select(sa.func.count(sa.func.pg_advisory_xact_lock(keys))))
            known = {(sha, bytes(line)) for sha, line in conn.execute(
                sa.select(reports.c.sha256, reports.c.header_line)
                .where(reports.c.sha256.in_(shas), reports.c.received_at >= since))}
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

    def list_reports(self, user=None, version=None, winver=None, search=None, page=1, per_page=50):
        """One page of reports, newest first, and whether another page follows."""
        query = sa.select(reports.c.id, reports.c.received_at, reports.c.user_name, reports.c.version,
                          reports.c.winver, reports.c.description, reports.c.archive_problem,
                          reports.c.client_address, reports.c.size)
        if user:
            query = query.where(reports.c.user_name == user)
        if version:
            query = query.where(reports.c.version == version)
        if winver:
            query = query.where(reports.c.winver == winver)
        if search:
            query = query.where(reports.c.description.ilike("%" + _like_escape(search) + "%", escape="\\"))
        query = query.order_by(reports.c.received_at.desc(), reports.c.id.desc())
        query = query.offset((page - 1) * per_page).limit(per_page + 1)
        with self.engine.connect() as conn:
            rows = [r._asdict() for r in conn.execute(query)]
        return rows[:per_page], len(rows) > per_page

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

    def set_account(self, name, password_hash):
        with self.engine.begin() as conn:
            row = conn.execute(sa.select(accounts.c.id).where(accounts.c.name == name)).first()
            if row:
                conn.execute(accounts.update().where(accounts.c.id == row.id).values(password_hash=password_hash))
                conn.execute(sessions.delete().where(sessions.c.account_id == row.id))
                return False
            conn.execute(accounts.insert().values(name=name, password_hash=password_hash, created_at=utcnow()))
            return True

    def account(self, name):
        with self.engine.connect() as conn:
            row = conn.execute(sa.select(accounts).where(accounts.c.name == name)).first()
            return row._asdict() if row else None

    def new_session(self, account_id, lifetime):
        token = secrets.token_urlsafe(32)
        csrf = secrets.token_urlsafe(32)
        with self.engine.begin() as conn:
            conn.execute(sessions.delete().where(sessions.c.expires_at < utcnow()))
            conn.execute(sessions.insert().values(token_hash=_token_hash(token), account_id=account_id, csrf=csrf,
                                                  expires_at=utcnow() + lifetime))
        return token

    def session(self, token):
        """The live session of a cookie token: dict with account name and csrf."""
        query = (sa.select(sessions.c.csrf, sessions.c.expires_at, accounts.c.name)
                 .join(accounts, accounts.c.id == sessions.c.account_id)
                 .where(sessions.c.token_hash == _token_hash(token)))
        with self.engine.connect() as conn:
            row = conn.execute(query).first()
        if row is None or row.expires_at < utcnow():
            return None
        return {"account": row.name, "csrf": row.csrf}

    def end_session(self, token):
        with self.engine.begin() as conn:
            conn.execute(sessions.delete().where(sessions.c.token_hash == _token_hash(token)))


def _token_hash(token):
    return hashlib.sha256(token.encode()).hexdigest()


def _like_escape(text):
    return text.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")


