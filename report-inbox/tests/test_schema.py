"""The schema's migration on SQLite and PostgreSQL: made once and kept, a newer
schema left alone, a database of the inbox before Alembic brought up to date,
and processes that start at once on a fresh database."""
import datetime
import os
import subprocess
import time

import alembic.command
import pytest
import sqlalchemy as sa

from inbox import schema, search
from inbox.engine import make_engine
from inbox.queries import Database
from inboxserver import PYTHON

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def url(backend, tmp_path):
    return backend or f"sqlite:///{tmp_path}/inbox.db"


def revision(url):
    engine = sa.create_engine(url, future=True)
    try:
        with engine.connect() as conn:
            return conn.execute(sa.text("SELECT version_num FROM alembic_version")).scalar_one()
    finally:
        engine.dispose()


def test_the_schema_is_made_once_and_kept(url):
    head = Database(url).migrate()
    assert revision(url) == head
    assert Database(url).migrate() == head  # again: nothing to do
    engine = sa.create_engine(url, future=True)
    with engine.begin() as conn:
        conn.execute(sa.text("UPDATE alembic_version SET version_num = 'ffff'"))
    engine.dispose()
    with pytest.raises(schema.SchemaTooNew):
        Database(url).migrate()  # a newer schema than this inbox knows is left alone
    assert revision(url) == "ffff"


def old_inbox_database(url):
    """The tables as the inbox made them before Alembic, with its version in
    schema_info, holding a report and an account."""
    engine = make_engine(url, migrating=True)
    with engine.begin() as conn:
        config = schema._alembic_config(conn)
        alembic.command.upgrade(config, schema.FIRST_REVISION)
        conn.execute(sa.text("DROP TABLE alembic_version"))
        conn.execute(sa.text("CREATE TABLE schema_info (id INTEGER NOT NULL PRIMARY KEY, version INTEGER NOT NULL)"))
        conn.execute(sa.text("INSERT INTO schema_info (id, version) VALUES (1, 1)"))
    engine.dispose()
    db = Database(url)
    db.add_reports([dict(received_at=datetime.datetime(2026, 1, 1), client_address="127.0.0.1", user_name="Ann",
                       version="1.0", description="kept", filename="C:\\feed.zip", header_line=b"x",
                       sha256="0" * 64, size=1, archive_problem=None, winver=None, entries=[], user_block={},
                       versions=[], processes=[])], duplicate_window=0)
    with db.engine.begin() as conn:
        conn.execute(sa.text("INSERT INTO accounts (name, password_hash, created_at) VALUES ('support', 'scrypt$x', "
                             "'2026-01-01 00:00:00')"))
    db.dispose()


def test_a_database_of_the_inbox_before_alembic_is_brought_up_to_date(url):
    old_inbox_database(url)
    db = Database(url)
    try:
        head = db.migrate()
        assert revision(url) == head
        assert not sa.inspect(db.engine).has_table("schema_info")
        rows, _ = search.list_reports(db.engine, search.ReportFilters())
        assert [r["description"] for r in rows] == ["kept"]
        assert db.account("support")["password_hash"] == "scrypt$x"
        assert db.account("support")["role"] == "manager"  # nobody loses rights
    finally:
        db.dispose()


MIGRATE_AT = """
import sys, time
sys.path.insert(0, sys.argv[1])
from inbox.queries import Database
time.sleep(max(0.0, float(sys.argv[2]) - time.time()))
print(Database(sys.argv[3]).migrate())
"""


@pytest.mark.parametrize("kind", ["sqlite", "postgresql"])
def test_processes_that_start_at_once_migrate_a_fresh_database_once(kind, tmp_path, request):
    for round_ in range(4):
        if kind == "sqlite":
            url = f"sqlite:///{tmp_path}/fresh{round_}.db"
        else:
            url = request.getfixturevalue("postgres").create_database(f"fresh{round_}")
        start = time.time() + 1.5  # every process is loaded and waiting by then
        processes = [subprocess.Popen([PYTHON, "-c", MIGRATE_AT, ROOT, str(start), url], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True) for _ in range(4)]
        outcomes = [p.communicate(timeout=120) + (p.returncode,) for p in processes]
        for out, err, code in outcomes:
            assert code == 0, err[-2000:]
        assert {out.strip() for out, _, _ in outcomes} == {revision(url)}
