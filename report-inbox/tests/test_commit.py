"""The commit path over real loopback HTTP: an identical upload sent again is
the same report, NUL bytes are stored alike on SQLite and PostgreSQL, and a
database that stops answering or goes away costs each upload one bounded wait
(503, nothing confirmed that is not stored), after which the reports sent
again are stored once."""
import concurrent.futures
import contextlib
import signal

import pytest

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
