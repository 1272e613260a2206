"""The commit path over real loopback HTTP: an identical upload sent again is
the same report, NUL bytes are stored alike on SQLite and PostgreSQL, and a
database that stops answering or goes away costs each upload one bounded wait
(503, nothing confirmed that is not stored), after which the reports sent
again are stored once; the archive of a commit that failed goes at once,
unless an upload of another process holds it."""
import concurrent.futures
import contextlib
import hashlib
import os
import signal
import subprocess
import sys

import pytest

from inbox.blobs import BlobStore
from inbox.collect import BlobCollector, remove_uncommitted
from inbox.queries import Database
from inboxserver import Inbox
from postgres import PostgresServer
from test_upload import as_json, request, send
from uploads import body, feed_zip


@pytest.mark.parametrize("extra, reports", [((), 1), (("--duplicate-window", "0"), 2)])
def test_an_identical_upload_sent_again_is_the_same_report(make_inbox, extra, reports):
    inbox = make_inbox(*extra)
    data = request(body(feed_zip()))
    assert send(inbox, data) == 200
    assert send(inbox, data) == 200
    assert len(inbox.rows()) == reports and len(inbox.blobs()) == 1 and inbox.incoming() == []


def test_nul_bytes_are_stored_alike_on_both_databases(make_inbox):
    inbox = make_inbox()
    archive = feed_zip(name="B\0ob", winver="Windows\0XP")
    assert send(inbox, request(body(archive, user=b"A\0nn", version=b"5\0.4", usertext=b"It\0froze",
                                    filename=b"C:\\\0feed.zip"))) == 200
    [row] = inbox.rows()
    assert (row["user_name"], row["version"], row["description"], row["filename"], row["winver"]) == (
        "A\u2400nn", "5\u2400.4", "It\u2400froze", "C:\\\u2400feed.zip", "Windows\u2400XP")
    assert b"A\0nn" in bytes(row["header_line"])  # the bytes as they came
    assert as_json(row["user_block"])["Name"] == "B\0ob"


@pytest.fixture
def own_postgres():
    server = PostgresServer().start()
    yield server
    server.signal(signal.SIGCONT)
    server.stop()


@contextlib.contextmanager
def frozen(server):
    """The database stops answering (its processes stopped), then resumes."""
    server.signal(signal.SIGSTOP)
    try:
        yield
    finally:
        server.signal(signal.SIGCONT)


def send_all(inbox, bodies):
    with concurrent.futures.ThreadPoolExecutor(len(bodies)) as pool:
        return list(pool.map(lambda b: send(inbox, request(b), timeout=60), bodies))


def test_a_database_that_stops_answering_costs_each_upload_one_bounded_wait(own_postgres, tmp_path):
    url = own_postgres.create_database("inbox")
    inbox = Inbox(tmp_path / "data", database=url, extra=["--commit-timeout", "2", "--rate-count", "0"]).start()
    try:
        archive = feed_zip()
        assert send(inbox, request(body(archive, usertext=b"before"))) == 200
        frozen_bodies = [body(archive, usertext=f"frozen {n}".encode()) for n in range(8)]
        with frozen(own_postgres):
            assert send_all(inbox, frozen_bodies) == [503] * 8
        halted_bodies = [body(archive, usertext=f"halted {n}".encode()) for n in range(8)]
        own_postgres.halt()
        try:
            assert send_all(inbox, halted_bodies) == [503] * 8
        finally:
            own_postgres.start_again()
        # Back again: what could not be confirmed is sent again and stored once,
        # whether or not its first row was committed in the end.
        assert send_all(inbox, frozen_bodies + halted_bodies) == [200] * 16
        descriptions = sorted(r["description"] for r in inbox.rows())
        assert descriptions == sorted(["before"] + [f"frozen {n}" for n in range(8)]
                                      + [f"halted {n}" for n in range(8)])
        assert len(inbox.blobs()) == 1 and inbox.incoming() == []
    finally:
        inbox.stop()


def test_a_database_restarted_between_uploads_takes_the_next_one(own_postgres, tmp_path):
    """The connection the inbox kept from before the restart is found broken
    and replaced: the upload after it is stored, not refused."""
    inbox = Inbox(tmp_path / "data", database=own_postgres.create_database("restarted"),
                  extra=["--rate-count", "0"]).start()
    try:
        archive = feed_zip()
        assert send(inbox, request(body(archive, usertext=b"before"))) == 200
        own_postgres.halt()
        own_postgres.start_again()
        assert send(inbox, request(body(archive, usertext=b"after"))) == 200
        assert sorted(r["description"] for r in inbox.rows()) == ["after", "before"]
    finally:
        inbox.stop()


FAIL_INSERTS = {  # a database error on every new report row, until dropped
    "sqlite": ["CREATE TRIGGER fail_inserts BEFORE INSERT ON reports BEGIN SELECT RAISE(ABORT, 'injected'); END"],
    "postgresql": ["CREATE FUNCTION fail_inserts() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'injected'; END $$ "
                   "LANGUAGE plpgsql",
                   "CREATE TRIGGER fail_inserts BEFORE INSERT ON reports FOR EACH ROW EXECUTE FUNCTION fail_inserts()"],
}
PASS_INSERTS = {"sqlite": ["DROP TRIGGER fail_inserts"], "postgresql": ["DROP TRIGGER fail_inserts ON reports"]}


def run_sql(inbox, statements):
    engine = inbox.engine()
    try:
        with engine.begin() as conn:
            for statement in statements:
                conn.exec_driver_sql(statement)
    finally:
        engine.dispose()


def test_the_archive_of_a_failed_commit_goes_at_once_unless_a_report_uses_it(make_inbox, backend):
    kind = "postgresql" if backend else "sqlite"
    inbox = make_inbox("--duplicate-window", "0")
    shared, alone = feed_zip(description="kept"), feed_zip(description="lost")
    assert send(inbox, request(body(shared, usertext=b"first"))) == 200
    [kept] = inbox.blobs()
    run_sql(inbox, FAIL_INSERTS[kind])
    assert send(inbox, request(body(alone))) == 503
    assert inbox.blobs() == [kept] and inbox.incoming() == []  # gone at once, not after the collection's hour
    assert send(inbox, request(body(shared, usertext=b"second"))) == 503
    assert inbox.blobs() == [kept]  # report 1 uses it
    run_sql(inbox, PASS_INSERTS[kind])
    assert send(inbox, request(body(alone))) == 200  # sent again: stored as any other
    assert send(inbox, request(body(shared, usertext=b"second"))) == 200
    assert [r["description"] for r in inbox.rows()] == ["first", "It froze", "second"]
    assert len(inbox.blobs()) == 2 and inbox.incoming() == []


def test_the_archive_of_a_failed_commit_stays_for_an_identical_upload_under_way(tmp_path):
    db = Database(f"sqlite:///{tmp_path}/inbox.db")
    db.migrate()
    blobs = BlobStore(tmp_path)
    data = feed_zip()
    sha = hashlib.sha256(data).hexdigest()
    with open(blobs.path(sha), "wb") as f:
        f.write(data)
    try:
        assert remove_uncommitted(db, blobs, sha, lambda: True) == 0  # another upload of it is committing
        assert os.path.exists(blobs.path(sha)) and os.listdir(blobs.incoming) == []

        def database_down():
            raise OSError("the database is down")

        assert remove_uncommitted(db, blobs, sha, database_down) == 0
        with pytest.raises(OSError):  # asked once the archive is moved aside: put back
            blobs.discard(sha, database_down, 0)
        assert os.path.exists(blobs.path(sha)) and os.listdir(blobs.incoming) == []
        assert remove_uncommitted(db, blobs, sha, lambda: False) == len(data)
        assert not os.path.exists(blobs.path(sha))
    finally:
        db.dispose()


HOLDER = """
import sys
from inbox.blobs import BlobStore
blobs = BlobStore(sys.argv[1])
data = open(sys.argv[2], "rb").read()
out, path = blobs.new_incoming()
out.write(data)
out.flush()
hold = blobs.keep(out, path, sys.argv[3])
print("held", flush=True)
sys.stdin.readline()
"""


@pytest.mark.parametrize("there_before", [False, True])
def test_an_archive_another_process_is_committing_is_left_alone(tmp_path, there_before):
    """Another process sharing the data folder has put the same bytes in
    place and is committing its row: neither a failed commit of this process
    nor a collection nor a deletion takes the archive from under it, whether
    that process made the file or found it there."""
    db = Database(f"sqlite:///{tmp_path}/inbox.db")
    db.migrate()
    blobs = BlobStore(tmp_path)
    data = feed_zip()
    sha = hashlib.sha256(data).hexdigest()
    (tmp_path / "upload.zip").write_bytes(data)
    if there_before:
        with open(blobs.path(sha), "wb") as f:
            f.write(data)
        os.utime(blobs.path(sha), (0, 0))  # long past any grace period
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(tmp_path), str(tmp_path / "upload.zip"), sha],
                              cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        assert os.listdir(blobs.incoming) == []
        assert remove_uncommitted(db, blobs, sha, lambda: False) == 0
        assert BlobCollector(db, blobs, grace=0).sweep() == (0, 0)
        assert os.path.exists(blobs.path(sha)) and os.listdir(blobs.incoming) == []
        holder.stdin.write("\n")
        holder.stdin.flush()
        assert holder.wait(timeout=30) == 0
        assert BlobCollector(db, blobs, grace=0).sweep() == (1, len(data))  # its commit failed too: now it goes
        assert not os.path.exists(blobs.path(sha))
    finally:
        holder.kill()
        holder.wait()
        db.dispose()
