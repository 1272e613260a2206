"""The connection to the database: SQLite in WAL mode with full fsync, or
PostgreSQL, each with bounds on the waits it may make."""
import sqlite3
import time

import sqlalchemy as sa
from sqlalchemy import event

BUSY_TIMEOUT_MS = 30000  # SQLite: longest wait for another writer's lock
# PostgreSQL: longest wait for a connection to be made, and for a statement (on
# the server); a peer that no longer answers at all is found by TCP keepalives
# and the wait for unacknowledged data.
POSTGRES = {
    "connect_timeout": 10,
    "options": "-c statement_timeout=30000 -c lock_timeout=30000 -c idle_in_transaction_session_timeout=60000",
    "keepalives": 1,
    "keepalives_idle": 10,
    "keepalives_interval": 5,
    "keepalives_count": 3,
    "tcp_user_timeout": 30000,
}
POOL_TIMEOUT = 10  # seconds a thread waits for a free connection of the pool


def make_engine(url, migrating=False):
    """The engine of the inbox. `migrating`: an engine for the schema's
    migration alone, whose transactions take SQLite's write lock when they
    begin and hold DDL too (pysqlite would commit DDL on its own)."""
    url = sa.engine.make_url(url)
    if url.get_backend_name() != "sqlite":
        # What the URL sets itself (?connect_timeout=...) is kept.
        connect_args = {k: v for k, v in POSTGRES.items() if k not in url.query}
        return sa.create_engine(url, future=True, pool_pre_ping=True, pool_size=8, max_overflow=32,
                                pool_timeout=POOL_TIMEOUT, connect_args=connect_args)
    if migrating:
        engine = sa.create_engine(url, future=True, poolclass=sa.pool.NullPool)
    else:
        # Connections are kept and reused (SQLAlchemy 1.4 opens a new one for
        # every use of a SQLite file by default); each is used by one thread at
        # a time.
        engine = sa.create_engine(url, future=True, poolclass=sa.pool.QueuePool, pool_size=8, max_overflow=32,
                                  pool_timeout=POOL_TIMEOUT, connect_args={"check_same_thread": False})

    @event.listens_for(engine, "connect")
    def _sqlite_pragmas(dbapi_connection, _record):
        cursor = dbapi_connection.cursor()
        # The wait for a lock comes first: switching a new database to WAL
        # takes one. WAL lets pages read while an upload commits; FULL makes
        # each commit durable before it returns.
        cursor.execute(f"PRAGMA busy_timeout={BUSY_TIMEOUT_MS}")
        _wal(cursor)
        cursor.execute("PRAGMA synchronous=FULL")
        cursor.execute("PRAGMA foreign_keys=ON")
        cursor.close()
        if migrating:
            dbapi_connection.isolation_level = None  # transactions begun below, not by the driver

    if migrating:
        @event.listens_for(engine, "begin")
        def _begin_immediate(conn):
            conn.exec_driver_sql("BEGIN IMMEDIATE")

    return engine


def _wal(cursor):
    """Switches to WAL. While another process switches a new database, SQLite
    answers "locked" at once instead of waiting: asked again, within the same
    bound as any other lock."""
    give_up = time.monotonic() + BUSY_TIMEOUT_MS / 1000
    while True:
        try:
            cursor.execute("PRAGMA journal_mode=WAL")
            return
        except sqlite3.OperationalError as e:
            if "locked" not in str(e) or time.monotonic() > give_up:
                raise
            time.sleep(0.02)
