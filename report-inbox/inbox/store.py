"""Where reports are kept: the received archives in a blob folder, named by
their SHA-256, and one database row per report (SQLite by default, PostgreSQL by
URL; one schema for both, created and brought up to date by the inbox itself).
"""
import asyncio
import datetime
import hashlib
import os
import secrets
import tempfile
import threading

import sqlalchemy as sa
from sqlalchemy import event

metadata = sa.MetaData()

schema_info = sa.Table(
    "schema_info", metadata,
    sa.Column("id", sa.Integer, primary_key=True),
    sa.Column("version", sa.Integer, nullable=False),
)

reports = sa.Table(
    "reports", metadata,
    sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
    sa.Column("received_at", sa.DateTime, nullable=False, index=True),  # UTC
    sa.Column("client_address", sa.String(64), nullable=False),
    sa.Column("user_name", sa.Text, nullable=False, index=True),
    sa.Column("version", sa.Text, nullable=False, index=True),
    sa.Column("description", sa.Text, nullable=False),
    sa.Column("filename", sa.Text, nullable=False),
    sa.Column("header_line", sa.LargeBinary, nullable=False),  # exactly as it came
    sa.Column("sha256", sa.String(64), nullable=False, index=True),
    sa.Column("size", sa.BigInteger, nullable=False),
    sa.Column("archive_problem", sa.Text),  # NULL when the archive was read
    sa.Column("winver", sa.Text, index=True),
    sa.Column("entries", sa.JSON, nullable=False),
    sa.Column("user_block", sa.JSON, nullable=False),
    sa.Column("versions", sa.JSON, nullable=False),
    sa.Column("processes", sa.JSON, nullable=False),
)

accounts = sa.Table(
    "accounts", metadata,
    sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
    sa.Column("name", sa.String(200), nullable=False, unique=True),
    sa.Column("password_hash", sa.Text, nullable=False),
    sa.Column("created_at", sa.DateTime, nullable=False),
)

sessions = sa.Table(
    "sessions", metadata,
    sa.Column("token_hash", sa.String(64), primary_key=True),  # SHA-256 of the cookie's token
    sa.Column("account_id", sa.Integer, sa.ForeignKey("accounts.id", ondelete="CASCADE"), nullable=False),
    sa.Column("csrf", sa.String(64), nullable=False),
    sa.Column("expires_at", sa.DateTime, nullable=False, index=True),
)


def _create_v1(conn):
    metadata.create_all(conn, tables=[reports, accounts, sessions])


# Each step brings the schema from its index to the next version; new steps are
# appended, never changed.
MIGRATIONS = [_create_v1]
SCHEMA_VERSION = len(MIGRATIONS)


def utcnow():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def make_engine(url):
    if sa.engine.make_url(url).get_backend_name() == "sqlite":
        # Connections are kept and reused (SQLAlchemy 1.4 opens a new one for
        # every use of a SQLite file by default); each is used by one thread at
        # a time.
        engine = sa.create_engine(url, future=True, poolclass=sa.pool.QueuePool, pool_size=8, max_overflow=32,
                                  connect_args={"check_same_thread": False})
    else:
        engine = sa.create_engine(url, future=True, pool_pre_ping=True, pool_size=8, max_overflow=32)
    if engine.dialect.name == "sqlite":
        @event.listens_for(engine, "connect")
        def _sqlite_pragmas(dbapi_connection, _record):
            cursor = dbapi_connection.cursor()
            # WAL lets pages read while an upload commits; FULL makes each commit
            # durable before it returns.
            cursor.execute("PRAGMA journal_mode=WAL")
            cursor.execute("PRAGMA synchronous=FULL")
            cursor.execute("PRAGMA busy_timeout=30000")
            cursor.execute("PRAGMA foreign_keys=ON")
            cursor.close()
    return engine


def migrate(engine):
    """Creates the schema or brings it up to date; safe when several inbox
    processes start at once (PostgreSQL: an advisory lock held by the migrating
    transaction; SQLite serves a single host)."""
    with engine.begin() as conn:
        if engine.dialect.name == "postgresql":
            conn.execute(sa.select(sa.func.pg_advisory_xact_lock(0x6B76626F78)))
        schema_info.create(conn, checkfirst=True)
        row = conn.execute(sa.select(schema_info.c.version).where(schema_info.c.id == 1)).first()
        current = row.version if row else 0
        if current > SCHEMA_VERSION:
            raise RuntimeError(f"the database has schema version {current}; this inbox knows up to {SCHEMA_VERSION}")
        for step in MIGRATIONS[current:]:
            step(conn)
        if row is None:
            conn.execute(schema_info.insert().values(id=1, version=SCHEMA_VERSION))
        elif current != SCHEMA_VERSION:
            conn.execute(schema_info.update().where(schema_info.c.id == 1).values(version=SCHEMA_VERSION))
    return SCHEMA_VERSION


def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class BlobStore:
    """A folder of archives named by their SHA-256 (blobs/<64 hex digits>), with
    a folder for uploads on their way in. On shared storage it serves several
    inbox processes: names are content hashes and files appear by atomic
    rename. One flat folder, so that one fsync of it makes a whole group of
    renames durable (ext4 and XFS index large folders)."""

    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.blobs = os.path.join(self.root, "blobs")
        self.incoming = os.path.join(self.root, "incoming")
        os.makedirs(self.blobs, exist_ok=True)
        os.makedirs(self.incoming, exist_ok=True)

    def clear_incoming(self, older_than=0):
        """Removes uploads that never finished (left by a process that stopped)."""
        now = datetime.datetime.now().timestamp()
        for name in os.listdir(self.incoming):
            path = os.path.join(self.incoming, name)
            try:
                if now - os.stat(path).st_mtime >= older_than:
                    os.remove(path)
            except FileNotFoundError:
                pass

    def new_incoming(self):
        fd, path = tempfile.mkstemp(prefix="upload-", suffix=".part", dir=self.incoming)
        return os.fdopen(fd, "w+b"), path

    def path(self, sha256):
        if len(sha256) != 64 or any(c not in "0123456789abcdef" for c in sha256):
            raise ValueError("not a SHA-256")
        return os.path.join(self.blobs, sha256)

    def keep(self, incoming_path, sha256):
        """Moves a flushed upload to its place, atomically; an identical archive
        that is there already is replaced by the same bytes. Durable after the
        next sync()."""
        os.replace(incoming_path, self.path(sha256))

    def sync(self):
        """Makes the renames so far durable."""
        fsync_dir(self.blobs)

    def forget(self, sha256):
        try:
            os.remove(self.path(sha256))
        except FileNotFoundError:
            pass


class Database:
    def __init__(self, url):
        self.engine = make_engine(url)

    def migrate(self):
        return migrate(self.engine)

    def dispose(self):
        self.engine.dispose()

    # Reports

    def add_report(self, values):
        with self.engine.begin() as conn:
            return conn.execute(reports.insert().values(**values)).inserted_primary_key[0]

    def sha_in_use(self, sha256):
        with self.engine.connect() as conn:
            return conn.execute(sa.select(reports.c.id).where(reports.c.sha256 == sha256).limit(1)).first() is not None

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

    def distinct_values(self, column, limit=200):
        col = reports.c[column]
        with self.engine.connect() as conn:
            return [v for (v,) in conn.execute(
                sa.select(col).where(col.is_not(None)).group_by(col).order_by(col).limit(limit))]

    def count_reports(self):
        with self.engine.connect() as conn:
            return conn.execute(sa.select(sa.func.count()).select_from(reports)).scalar_one()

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


class ReportWriter:
    """Commits report rows for many uploads at once (group commit): one thread
    takes every row waiting, inserts them in one transaction and commits once,
    then wakes each upload. A commit costs a flush to disk
    whatever it holds, and on SQLite only one writer can hold the database, so
    rows arriving together share one; they go in with one executemany. A batch
    that fails is retried row by row, so one bad row fails only its own upload."""

    MAX_BATCH = 256

    def __init__(self, db, before_commit=None):
        self.db = db
        self.before_commit = before_commit  # called once per group, before its commit
        self.pending = []
        self.lock = threading.Condition()
        self.stopping = False
        self.thread = threading.Thread(target=self._run, name="report-writer", daemon=True)
        self.thread.start()

    def add(self, values):
        """Queues a row; returns an asyncio future of the running loop, done when
        the row is committed."""
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        with self.lock:
            if self.stopping:
                raise RuntimeError("the report writer has stopped")
            self.pending.append((values, (loop, future)))
            self.lock.notify()
        return future

    def stop(self):
        with self.lock:
            self.stopping = True
            self.lock.notify()
        self.thread.join()

    def _run(self):
        while True:
            with self.lock:
                while not self.pending and not self.stopping:
                    self.lock.wait()
                if not self.pending:
                    return
                batch, self.pending = self.pending[:self.MAX_BATCH], self.pending[self.MAX_BATCH:]
            outcomes = []
            try:
                if self.before_commit:
                    self.before_commit()
            except Exception as e:  # noqa: BLE001 - nothing is committed; every upload hears of it
                outcomes = [(waiter, e) for _, waiter in batch]
            else:
                try:
                    with self.db.engine.begin() as conn:
                        conn.execute(reports.insert(), [values for values, _ in batch])
                    outcomes = [(waiter, None) for _, waiter in batch]
                except Exception:
                    for values, waiter in batch:
                        try:
                            self.db.add_report(values)
                            outcomes.append((waiter, None))
                        except Exception as e:  # noqa: BLE001 - handed to the waiting upload
                            outcomes.append((waiter, e))
            # One wake-up of each event loop for the whole batch.
            by_loop = {}
            for (loop, future), error in outcomes:
                by_loop.setdefault(loop, []).append((future, error))
            for loop, results in by_loop.items():
                loop.call_soon_threadsafe(_settle, results)


def _settle(results):
    for future, error in results:
        if future.done():
            continue  # the upload was cancelled meanwhile
        if error is None:
            future.set_result(None)
        else:
            future.set_exception(error)
