"""The upload listener over real loopback HTTP, on SQLite and PostgreSQL: what
is stored for a good upload, and that every refused request leaves nothing."""
import hashlib
import io
import json
import os
import random
import socket
import time
import zipfile

import pytest


from uploads import body, content_type, feed_zip, recorded, userinpt

PATH = b"/reports/upload"


def request(body_bytes, ctype=None, length=None, path=PATH, method=b"POST", extra=b""):
    """The request as WinINet sends it for the tool."""
    head = method + b" " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if length is not False:
        head += b"Content-Length: " + str(len(body_bytes) if length is None else length).encode() + b"\r\n"
    head += (b"User-Agent: C:\\kvtools\\kvBugReporter.exe\r\nCache-Control: no-cache\r\n"
             b"Content-Type: " + (ctype or content_type()) + b"\r\nConnection: Keep-Alive\r\n" + extra + b"\r\n")
    return head + body_bytes


def answer(s, head=None):
    """The status of the answer read from a socket, or None when the server
    closed without answering. The answer's head is appended to the list
    `head` when one is given."""
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    if head is not None:
        head.append(data.split(b"\r\n\r\n")[0].decode("latin-1"))
    return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else None


def send(inbox, data, close_write=False, timeout=15, source=None, head=None):
    """Sends raw bytes (from the loopback address `source`, when given);
    returns the response's status code, or None (see answer)."""
    with socket.create_connection((inbox.upload_address, inbox.upload_port), timeout=timeout,
                                  source_address=(source, 0) if source else None) as s:
        try:
            s.sendall(data)
            if close_write:
                s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return answer(s, head)


def as_json(value):
    return json.loads(value) if isinstance(value, str) else value


def assert_nothing_left(inbox):
    assert inbox.rows() == []
    assert inbox.blobs() == []
    assert inbox.incoming() == []


def test_the_real_upload_is_stored_durably(make_inbox):
    inbox = make_inbox()
    ctype, data = recorded()
    assert send(inbox, request(data, ctype)) == 200
    payload = data[data.index(b"\r\n\r\n") + 4:-len(b"\r\n--" + ctype.split(b"boundary=")[1] + b"--\r\n")]
    sha = hashlib.sha256(payload).hexdigest()
    [row] = inbox.rows()
    assert row["user_name"] == 'Ann "Annie" Example; Jr.'
    assert row["description"] == 'The "Options" dialog froze; see "; version="2" in the log'
    assert row["version"] == "5.4.3.210"
    assert row["filename"] == "C:\\kvtools\\tool\\feed.zip"
    assert bytes(row["header_line"]) == data.split(b"\r\n")[1]
    assert row["client_address"] == "127.0.0.1"
    assert row["sha256"] == sha and row["size"] == len(payload)
    assert row["archive_problem"] is None
    assert row["winver"] == "Unknown OS, build 7601"
    entries = as_json(row["entries"])
    user = as_json(row["user_block"])
    assert [e["name"] for e in entries] == ["KVCLIENT.LOG", "18.log", "sshot.jpg", "userinpt.txt"]
    assert user == {"UserInput": row["description"], "Name": row["user_name"], "Email": "ann@example.com",
                    "Phone": "+1 555 0100"}
    with open(os.path.join(inbox.data, "blobs", sha), "rb") as f:
        assert f.read() == payload
    assert inbox.incoming() == []
    # The same archive with another header: a second report, one blob.
    assert send(inbox, request(data.replace(b"Jr.", b"Sr."), ctype)) == 200
    assert len(inbox.rows()) == 2 and inbox.blobs() == [sha]


GOOD = body(feed_zip())


def refused_requests():
    return [
        # (what, raw request, close the write side after sending, expected status or None: no answer)
        ("no Content-Length", request(GOOD, length=False, extra=b"Transfer-Encoding: chunked\r\n")
         .replace(GOOD, hex(len(GOOD))[2:].encode() + b"\r\n" + GOOD + b"\r\n0\r\n\r\n"), False, 411),
        ("over the cap", request(body(b"x" * 300_000)), False, 413),
        ("Content-Length says more than comes", request(GOOD, length=len(GOOD) + 100), True, None),
        ("truncated body", request(GOOD[:-100], length=len(GOOD)), True, None),
        ("Content-Length says less than comes", request(GOOD, length=len(GOOD) - 3), False, 400),
        ("missing boundary", request(GOOD, ctype=b"multipart/form-data"), False, 400),
        ("wrong boundary", request(GOOD, ctype=content_type(b"--------ffffffff")), False, 400),
        ("not the tool's part header",
         request(GOOD.replace(b'name="clientfile"', b'name="other"')), False, 400),
        ("GET on the upload path", request(b"", method=b"GET"), False, 405),
        ("another path", request(GOOD, path=b"/reports/upload/../x"), False, 404),
        ("another path", request(GOOD, path=b"/"), False, 404),
        ("a slash too many", request(GOOD, path=PATH + b"/"), False, 404),
        ("a query the path has not", request(GOOD, path=PATH + b"?v=2"), False, 404),
    ]


def test_refused_requests_leave_nothing_behind(make_inbox):
    inbox = make_inbox("--max-upload", "200000")
    for what, data, close_write, status in refused_requests():
        assert send(inbox, data, close_write=close_write) == status, what
        time.sleep(0.2)
        assert_nothing_left(inbox)
    # And the inbox still takes a good one.
    assert send(inbox, request(GOOD)) == 200
    assert len(inbox.rows()) == 1


def test_an_upload_path_with_a_query_is_matched_as_spelt(make_inbox):
    inbox = make_inbox("--upload-path", "/bugs/submit.php?v=2", "--upload-path", "/reports/upload")
    for path, status in ((b"/bugs/submit.php?v=2", 200), (b"/reports/upload", 200), (b"/bugs/submit.php", 404),
                         (b"/bugs/submit.php?v=3", 404), (b"/bugs/submit.php/?v=2", 404)):
        assert send(inbox, request(body(feed_zip(description=path.decode())), path=path)) == status, path
    assert len(inbox.rows()) == 2


def test_a_client_that_stops_sending_times_out(make_inbox):
    inbox = make_inbox("--read-timeout", "1")
    started = time.monotonic()
    assert send(inbox, request(GOOD[:200], length=len(GOOD))) == 408
    assert time.monotonic() - started < 10
    assert_nothing_left(inbox)
    # Headers that never end: the connection is closed.
    with socket.create_connection((inbox.upload_address, inbox.upload_port), timeout=10) as s:
        s.sendall(b"POST /reports/upload HTTP/1.1\r\nHost: x\r\n")
        assert s.recv(100) == b""


def large_feed(size):
    """A feed.zip of about `size` bytes, most of it a screenshot that does not
    compress (as a JPEG does not)."""
    rng = random.Random(size)
    return feed_zip([("KVCLIENT.LOG", b"client started\r\n"), ("sshot.jpg", rng.randbytes(size)),
                     ("userinpt.txt", userinpt())])


def send_in_pieces(inbox, data, piece, pause, stop_after=None):
    """Sends a request in pieces with pauses (as a slow line does); stops after
    `stop_after` bytes and closes when given. Returns the status, or None."""
    with socket.create_connection((inbox.upload_address, inbox.upload_port), timeout=30) as s:
        for at in range(0, len(data) if stop_after is None else stop_after, piece):
            s.sendall(data[at:at + piece])
            time.sleep(pause)
        if stop_after is not None:
            return None
        answer = s.recv(4096)
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None


@pytest.mark.parametrize("size, piece, pause", [
    (3 << 20, 256 << 10, 0.01),
    ((3 << 20) + 12345, 1 << 20, 0.2),  # pieces of a slow line, each read as it comes
    (900 << 10, 64 << 10, 0.005),
])
def test_large_uploads_are_stored_under_the_hash_of_their_bytes(make_inbox, size, piece, pause):
    inbox = make_inbox()
    archive = large_feed(size)
    assert send_in_pieces(inbox, request(body(archive)), piece, pause) == 200
    sha = hashlib.sha256(archive).hexdigest()
    [row] = inbox.rows()
    assert row["sha256"] == sha and row["size"] == len(archive) and row["archive_problem"] is None
    with open(os.path.join(inbox.data, "blobs", sha), "rb") as f:
        assert f.read() == archive
    assert inbox.incoming() == []


def test_a_large_upload_given_up_half_way_leaves_nothing(make_inbox):
    inbox = make_inbox()
    data = request(body(large_feed(3 << 20)))
    send_in_pieces(inbox, data, 512 << 10, 0.01, stop_after=2 << 20)
    deadline = time.monotonic() + 10
    while inbox.incoming() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert_nothing_left(inbox)
    assert send(inbox, request(GOOD)) == 200  # and the inbox goes on


def test_each_address_gets_a_bounded_number_of_uploads(make_inbox):
    inbox = make_inbox("--rate-count", "2", "--rate-window", "60")
    head = []
    assert [send(inbox, request(body(feed_zip(description=str(n)))), head=head) for n in range(3)] == [200, 200, 429]
    assert len(inbox.rows()) == 2
    assert "\r\nretry-after: 30\r\n" in head[-1].lower()  # the time one more upload takes to be allowed


def zip_bomb():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("KVCLIENT.LOG", bytes(50 << 20))
    return out.getvalue()


def many_entries():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for i in range(300):
            z.writestr(f"{i}.log", b"")
    return out.getvalue()


def damaged():
    """userinpt.txt stored, with a byte changed after its CRC was taken."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        z.writestr("18.log", b"log")
        z.writestr("userinpt.txt", b"[User]\r\nName=Ann\r\n")
    return out.getvalue().replace(b"Name=Ann", b"Name=Bob")


UNREADABLE = [
    # (what, archive, expected problem text, entries listed; none: no readable archive, refused by default)
    ("not a ZIP", b"this is not an archive", "not a ZIP archive", None),
    ("a ZIP bomb", zip_bomb(), "ZIP bomb", None),
    ("too many entries", many_entries(), "too many entries", None),
    ("damaged entry", damaged(), "cannot be read", ["18.log", "userinpt.txt"]),
    ("no userinpt.txt", feed_zip([("18.log", b"x")]), "no userinpt.txt", ["18.log"]),
]


@pytest.mark.parametrize("keep", [False, True])
def test_archives_that_cannot_be_read_are_refused_or_kept_and_marked(make_inbox, keep):
    inbox = make_inbox(*(["--keep-unreadable"] if keep else []))
    for what, archive, problem, names in UNREADABLE:
        refused = names is None and not keep
        assert send(inbox, request(body(archive))) == (422 if refused else 200), what
        stored = hashlib.sha256(archive).hexdigest() in inbox.blobs()
        assert stored != refused, what
        if refused:
            continue
        row = inbox.rows()[-1]
        assert problem in (row["archive_problem"] or ""), what
        assert [e["name"] for e in as_json(row["entries"])] == (names or []), what
    assert len(inbox.rows()) == (5 if keep else 2)
    assert inbox.incoming() == []


def test_entry_names_never_become_paths(make_inbox, tmp_path):
    inbox = make_inbox()
    archive = feed_zip([("../../../evil.txt", b"x"), ("/etc/evil2.txt", b"y"), ("C:\\evil3.txt", b"z"),
                        ("userinpt.txt", b"[User]\r\nName=A\r\n")])
    assert send(inbox, request(body(archive))) == 200
    row = inbox.rows()[0]
    entries = as_json(row["entries"])
    assert [e["name"] for e in entries][:2] == ["../../../evil.txt", "/etc/evil2.txt"]
    written = [name for _, _, files in os.walk(tmp_path.parent) for name in files if "evil" in name]
    assert written == []


def test_two_inboxes_share_one_postgresql_database_and_blob_folder(postgres, tmp_path):
    """The scaled-out layout: processes behind a load balancer with one database
    and one blob folder on shared storage."""
    from inboxserver import Inbox
    url = postgres.create_database("shared")
    first = Inbox(tmp_path / "shared", database=url).start()
    second = Inbox(tmp_path / "shared", database=url, log=str(tmp_path / "second.log")).start()
    try:
        archive = feed_zip(description="one")
        one, two = body(archive), body(feed_zip(description="two"))
        assert send(first, request(one)) == 200 and send(second, request(two)) == 200
        assert send(second, request(one)) == 200  # sent again through the other process: the same report
        assert send(second, request(body(archive, usertext=b"again"))) == 200  # the same archive, another header
        assert [r["description"] for r in first.rows()] == ["It froze", "It froze", "again"]
        assert len(first.blobs()) == 2 and first.incoming() == []
    finally:
        first.stop()
        second.stop()
