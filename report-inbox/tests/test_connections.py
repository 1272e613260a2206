"""The listeners' connections over loopback: one sender cannot take them from
the others. Loopback addresses 127.0.0.x play several senders."""
import contextlib
import socket
import time

import pytest

from inbox.ratelimit import sender_key
from test_upload import GOOD, answer, request, send

HEAD = b"POST /reports/upload HTTP/1.1\r\nHost: x\r\n"  # headers that never end


def connect(address, port, source="127.0.0.1"):
    return socket.create_connection((address, port), timeout=15, source_address=(source, 0))


@contextlib.contextmanager
def held(inbox, port, sources, count, data=HEAD):
    """`count` connections from each source that send `data` and then wait."""
    opened = []
    try:
        for source in sources:
            for _ in range(count):
                s = connect(inbox.upload_address, port, source)
                s.sendall(data)
                opened.append(s)
        time.sleep(0.3)
        yield opened
    finally:
        for s in opened:
            s.close()


def test_connections_without_headers_take_no_upload_slot(make_inbox):
    inbox = make_inbox("--max-connections", "4", "--max-connections-per-address", "0",
                       "--duplicate-window", "0")  # one upload, sent again and again
    with held(inbox, inbox.upload_port, ["127.0.0.2"], 4):
        assert send(inbox, request(GOOD), source="127.0.0.1") == 200
    # More of them than the listener lets wait: the oldest are closed.
    with held(inbox, inbox.upload_port, ["127.0.0.2", "127.0.0.3", "127.0.0.4"], 4) as opened:
        assert send(inbox, request(GOOD), source="127.0.0.5") == 200
        assert answer(opened[0]) is None  # closed, without an answer
    assert len(inbox.rows()) == 2


def test_one_address_gets_a_share_of_the_connections(make_inbox):
    inbox = make_inbox("--max-connections-per-address", "3")
    with held(inbox, inbox.upload_port, ["127.0.0.2"], 3):
        assert send(inbox, request(GOOD), source="127.0.0.2") in (503, None)  # over its share
        assert send(inbox, request(GOOD), source="127.0.0.3") == 200
        # The pages listener has the same share.
        with held(inbox, inbox.pages_port, ["127.0.0.2"], 3, b"GET /login HTTP/1.1\r\n"):
            with connect("127.0.0.1", inbox.pages_port, "127.0.0.2") as s:
                s.sendall(b"GET /login HTTP/1.1\r\nHost: x\r\n\r\n")
                assert answer(s) in (503, None)
            with connect("127.0.0.1", inbox.pages_port, "127.0.0.3") as s:
                s.sendall(b"GET /login HTTP/1.1\r\nHost: x\r\n\r\n")
                assert answer(s) == 200
    # Once they are closed, the address is served again.
    time.sleep(0.3)
    assert send(inbox, request(GOOD), source="127.0.0.2") == 200


def dribble(s, data, pause, limit):
    """Sends `data` a few bytes at a time until the server answers or closes;
    returns the status (None: closed) and the seconds it took."""
    started = time.monotonic()
    s.settimeout(pause)
    for at in range(0, len(data), 4):
        if time.monotonic() - started > limit:
            return "still open", time.monotonic() - started
        try:
            s.sendall(data[at:at + 4])
            got = s.recv(4096)
        except socket.timeout:
            continue
        except (BrokenPipeError, ConnectionResetError):
            return None, time.monotonic() - started
        if not got:
            return None, time.monotonic() - started
        return int(got.split(b" ", 2)[1]), time.monotonic() - started
    return "sent", time.monotonic() - started


def test_a_body_below_the_minimum_rate_is_cut_short(make_inbox):
    inbox = make_inbox("--read-timeout", "1", "--min-rate", "1000")
    data = request(GOOD)
    head = data.index(b"\r\n\r\n") + 4
    with connect(inbox.upload_address, inbox.upload_port) as s:
        s.sendall(data[:head])
        status, seconds = dribble(s, data[head:], 0.2, 20)
    assert status == 408 and seconds < 10
    assert inbox.rows() == [] and inbox.incoming() == []


def test_a_form_sent_slowly_to_the_pages_is_cut_short(make_inbox):
    inbox = make_inbox("--read-timeout", "1")
    form = b"csrf=x&name=a&password=" + b"p" * 200
    head = (b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: %d\r\n\r\n" % len(form))
    with connect("127.0.0.1", inbox.pages_port) as s:
        s.sendall(head)
        status, seconds = dribble(s, form, 0.3, 20)
    assert status == 408 and seconds < 10
    # A form given up half-way ends quietly.
    with connect("127.0.0.1", inbox.pages_port) as s:
        s.sendall(head + form[:10])
        time.sleep(0.2)
    time.sleep(0.5)
    with open(inbox.log, "rb") as f:
        log = f.read()
    assert b"Traceback" not in log and b"ClientDisconnect" not in log


def test_the_header_timer_ends_with_its_request(make_inbox):
    """A keep-alive connection: the wait for the second request's headers is
    measured from the first answer, not from the connection's start."""
    inbox = make_inbox("--read-timeout", "2", "--duplicate-window", "0")
    data = request(GOOD)
    with connect(inbox.upload_address, inbox.upload_port) as s:
        started = time.monotonic()
        for at in range(0, len(data), len(data) // 6 + 1):  # the first request takes about 1.5 s
            s.sendall(data[at:at + len(data) // 6 + 1])
            time.sleep(0.25)
        assert answer(s) == 200
        s.sendall(data[:20])
        time.sleep(max(0.0, started + 2.6 - time.monotonic()))  # past 2 s after the connection began
        s.sendall(data[20:])
        assert answer(s) == 200
    assert len(inbox.rows()) == 2


@pytest.mark.parametrize("address, key", [
    ("192.0.2.7", "192.0.2.7"),
    ("2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"),
    ("2001:db8:1:2::1", "2001:db8:1:2::/64"),
    ("2001:db8:1:3::1", "2001:db8:1:3::/64"),
    ("::ffff:192.0.2.7", "192.0.2.7"),
    ("fe80::1%eth0", "fe80::/64"),
    ("unknown", "unknown"),
])
def test_an_ipv6_sender_is_its_64_network(address, key):
    assert sender_key(address) == key
