"""What uploads may keep on disk: quotas for the data folder and per sender,
the space kept free for the pages, and the collection of partial uploads and
of archives no report refers to, after a crash too."""
import http.client
import os
import re
import socket
import time
import urllib.parse

import pytest

from inbox.ratelimit import RateLimiter, sender_key
from test_connections import connect
from test_upload import GOOD, large_feed, request, send
from uploads import body


def log_in(inbox, name="support", password="a good password"):
    """Logs in over HTTP as a browser does; returns the status of the answer."""
    conn = http.client.HTTPConnection("127.0.0.1", inbox.pages_port, timeout=15)
    try:
        conn.request("GET", "/login")
        page = conn.getresponse()
        html = page.read().decode()
        cookie = page.getheader("Set-Cookie").split(";")[0]
        csrf = re.search(r'name="csrf" value="([^"]+)"', html).group(1)
        form = urllib.parse.urlencode({"csrf": csrf, "next": "/", "name": name, "password": password})
        conn.request("POST", "/login", form, {"Content-Type": "application/x-www-form-urlencoded", "Cookie": cookie})
        answer = conn.getresponse()
        answer.read()
        return answer.status
    finally:
        conn.close()


def test_each_sender_gets_a_bounded_number_of_bytes(make_inbox):
    upload = request(body(large_feed(300 << 10)))
    inbox = make_inbox("--sender-bytes", str(len(upload) * 2 + 1000), "--sender-window", "86400",
                       "--duplicate-window", "0")
    assert [send(inbox, upload, source="127.0.0.2") for _ in range(3)] == [200, 200, 429]
    assert send(inbox, upload, source="127.0.0.3") == 200  # another sender
    assert len(inbox.rows()) == 3 and inbox.incoming() == []


def test_an_ipv6_64_network_is_one_sender():
    limiter = RateLimiter(1000, 86400)
    assert limiter.allow(sender_key("2001:db8:5:6::1"), 600)
    assert not limiter.allow(sender_key("2001:db8:5:6:ffff::2"), 600)  # the same /64
    assert limiter.allow(sender_key("2001:db8:5:7::1"), 600)  # the next /64


def test_ipv6_senders_over_loopback(make_inbox):
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
    except OSError:
        return  # no IPv6 on this machine: the keying is tested above
    inbox = make_inbox("--rate-count", "1", "--rate-window", "3600", upload_address="::1")
    assert send(inbox, request(GOOD)) == 200
    assert send(inbox, request(GOOD)) == 429


def test_a_full_data_folder_refuses_uploads_and_the_pages_go_on(make_inbox):
    inbox = make_inbox("--max-data", "600000")
    inbox.add_account("support", "a good password")
    statuses = [send(inbox, request(body(large_feed((150 << 10) + n)))) for n in range(6)]
    stored = statuses.count(200)
    assert stored >= 1 and statuses == [200] * stored + [507] * (6 - stored)
    assert len(inbox.rows()) == stored and len(inbox.blobs()) == stored and inbox.incoming() == []
    assert log_in(inbox) == 303
    # A disk with less free space than the inbox keeps free takes no upload either.
    inbox.stop()
    inbox.extra = ["--keep-free", str(1 << 60)]
    inbox.start()
    assert send(inbox, request(GOOD)) == 507
    assert len(inbox.rows()) == stored and inbox.incoming() == []
    assert log_in(inbox) == 303


def partial_uploads(inbox):
    """The files of incoming/ that the inbox holds open, named or not (an
    upload's file has no name where the file system allows)."""
    folder = os.path.join(os.path.realpath(inbox.data), "incoming") + "/"
    fds = f"/proc/{inbox.process.pid}/fd"
    found = []
    for fd in os.listdir(fds):
        try:
            target = os.readlink(os.path.join(fds, fd))
        except OSError:
            continue
        if target.startswith(folder):
            found.append(target)
    return found


def test_partial_uploads_are_gone_after_a_crash(make_inbox):
    inbox = make_inbox()
    assert send(inbox, request(GOOD)) == 200
    data = request(body(large_feed(1 << 20)))
    held = []
    for _ in range(5):
        s = connect(inbox.upload_address, inbox.upload_port)
        s.sendall(data[:700_000])  # past the first run handed to the disk
        held.append(s)
    deadline = time.monotonic() + 10
    while len(partial_uploads(inbox)) < 5 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert len(partial_uploads(inbox)) == 5
    inbox.process.kill()  # kill -9
    inbox.process.wait()
    for s in held:
        s.close()
    inbox.start()
    assert inbox.incoming() == []
    [row] = inbox.rows()
    with open(os.path.join(inbox.data, "blobs", row["sha256"]), "rb") as f:
        assert len(f.read()) == row["size"]
    assert send(inbox, request(GOOD)) == 200


def orphan(inbox, name, age):
    path = os.path.join(inbox.data, "blobs", name)
    with open(path, "wb") as f:
        f.write(b"left by a commit that never came")
    os.utime(path, (time.time() - age, time.time() - age))
    return path


def test_archives_no_report_refers_to_are_collected(make_inbox):
    inbox = make_inbox("--collect-interval", "0.5")
    assert send(inbox, request(GOOD)) == 200
    [kept] = inbox.blobs()
    os.utime(os.path.join(inbox.data, "blobs", kept), (time.time() - 86400,) * 2)  # old, but referred to
    old = orphan(inbox, "a" * 64, 86400)
    young = orphan(inbox, "b" * 64, 10)  # may belong to an upload about to commit
    deadline = time.monotonic() + 10
    while os.path.exists(old) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert sorted(inbox.blobs()) == sorted([kept, "b" * 64])
    # And by the command, with the inbox stopped.
    inbox.stop()
    os.utime(young, (time.time() - 86400,) * 2)
    partial = os.path.join(inbox.data, "incoming", "upload-left.part")
    with open(partial, "wb") as f:
        f.write(b"half an upload")
    result = inbox.command("collect")
    assert result.returncode == 0, result.stderr
    assert "removed 1 partial uploads" in result.stdout and "and 1 archives" in result.stdout
    assert inbox.blobs() == [kept] and inbox.incoming() == []


@pytest.mark.parametrize("unnamed", [True, False])
def test_an_upload_under_way_is_left_alone_and_its_leftovers_collected(tmp_path, unnamed):
    """Both ways of keeping an upload under way: unnamed (a local file
    system) and named in incoming/ (NFS, where there is no O_TMPFILE)."""
    from inbox.blobs import BlobStore
    blobs = BlobStore(tmp_path, unnamed=unnamed)
    out, path = blobs.new_incoming()
    out.write(b"half an upload")
    out.flush()
    assert (path is None) == unnamed
    assert os.listdir(blobs.incoming) == ([] if unnamed else [os.path.basename(path)])
    assert blobs.collect_incoming() == (0, 0)  # locked: an upload under way
    out.close()  # as when its process ends, however it ends
    assert blobs.collect_incoming() == ((0, 0) if unnamed else (1, len(b"half an upload")))
    assert os.listdir(blobs.incoming) == []
    # Put in place under its hash; an identical archive there already is the one kept.
    sha = "c" * 64
    for there in (False, True):
        out, path = blobs.new_incoming()
        out.write(b"the archive")
        out.flush()
        hold = blobs.keep(out, path, sha)
        assert (hold is out) != there
        hold.close()
        out.close()
        with open(blobs.path(sha), "rb") as f:
            assert f.read() == b"the archive"
        assert os.listdir(blobs.incoming) == [] and os.listdir(blobs.blobs) == [sha]
