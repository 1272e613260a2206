"""End to end under Wine: reports that cannot reach the inbox wait in the
tool's outbox and arrive by themselves once it is back, a report whose answer
was lost on the way back is sent again and stored only once, and reports travel
over HTTPS to an inbox whose certificate the system trusts, and never to one
it does not. Run by ctest in the win32 build (fixture "wine"), with
KV_BUILD_DIR naming the build tree; not collected by a plain pytest run."""
import glob
import io
import os
import shutil
import socket
import subprocess
import threading
import time
import zipfile

import pytest

import testca
import winereport
from inboxserver import Inbox
from showreport import read_newest_report

BUILD = os.environ.get("KV_BUILD_DIR")
PASSWORD = "support password 1"
KEPT = "Your report is kept and will be sent by itself as soon as the report server can be reached."
pytestmark = pytest.mark.skipif(not BUILD, reason="needs KV_BUILD_DIR: run by ctest in the win32 build")


def waiting(work):
    return sorted(glob.glob(os.path.join(work, "tool", "outbox", "*.report")))


def set_client_log(work, text):
    with open(os.path.join(work, "product", "kvClient.log"), "w", newline="") as f:
        f.write(text)


def add_to_ini(exe, text):
    with open(os.path.join(os.path.dirname(exe), "server.ini"), "a", newline="") as f:
        f.write(text)


@pytest.fixture
def work():
    build = os.path.abspath(BUILD)
    folder = os.path.join(winereport.drive_c(build), "kvtools-outbox")
    yield folder
    winereport.wine(build, "reg", "delete", winereport.PRODUCT_KEY, "/f", check=False,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.rmtree(folder, ignore_errors=True)


def test_three_reports_filed_while_the_inbox_is_down_arrive_by_themselves(tmp_path, work):
    build = os.path.abspath(BUILD)
    inbox = Inbox(tmp_path / "data", upload_address="127.0.0.8", upload_port=80)
    inbox.add_account("support", PASSWORD)
    exe = winereport.prepare(build, work, "127.0.0.8", "/reports/upload")
    add_to_ini(exe, "[Outbox]\r\nRetrySeconds=2\r\n")
    try:
        # The inbox is down: each report is kept, and the tool keeps running.
        for n in (1, 2, 3):
            set_client_log(work, f"client log of report {n}\r\n")
            log = str(tmp_path / f"file-report-{n}.log")
            assert not winereport.file_report(build, exe, f"Report number {n}", "Ann Example", "ann@example.com",
                                              "555 0100", log, stay=True)
            assert KEPT in open(log).read(), open(log).read()
        assert len(waiting(work)) == 3
        print("three reports filed and kept while the inbox was down")

        inbox.start()
        started = time.monotonic()
        log = str(tmp_path / "wait-outbox.log")
        assert winereport.wait_for_outbox(build, exe, 300, log), open(log).read()
        print(f"inbox started; the outbox was empty after {time.monotonic() - started:.1f} s")
        rows = inbox.rows()
        seen = read_newest_report(inbox.pages, "support", PASSWORD)
    finally:
        inbox.stop()
    assert sorted(row["description"] for row in rows) == ["Report number 1", "Report number 2", "Report number 3"]
    logs = set()
    for row in rows:
        with open(os.path.join(inbox.data, "blobs", row["sha256"]), "rb") as f:
            archive = zipfile.ZipFile(io.BytesIO(f.read()))
        logs.add(archive.read("KVCLIENT.LOG").decode())
        print(f"report {row['id']}: {row['description']!r}, entries {row['entries']}, received {row['received_at']}")
    assert logs == {f"client log of report {n}\r\n" for n in (1, 2, 3)}
    assert seen["description"].startswith("Report number")
    assert seen["logs"]["KVCLIENT.LOG"].startswith("client log of report")
    assert waiting(work) == []


class LosingRelay:
    """A TCP relay in front of the inbox that passes the first request on,
    waits for the inbox's whole answer and then drops the tool's connection
    without handing the answer over. Later connections are relayed whole.
    `requests` holds the bytes each connection sent."""

    def __init__(self, address, port, upstream):
        self.upstream = upstream
        self.requests = []
        self.answers = []
        self.listener = socket.create_server((address, port))
        self.listener.settimeout(0.5)
        self.stopping = threading.Event()
        self.threads = []
        self.lock = threading.Lock()

    def start(self):
        self.threads.append(threading.Thread(target=self._accept, daemon=True))
        self.threads[0].start()

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(10)
        self.listener.close()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                tool, _ = self.listener.accept()
            except socket.timeout:
                continue
            with self.lock:
                index = len(self.requests)
                self.requests.append(bytearray())
                self.answers.append(bytearray())
            thread = threading.Thread(target=self._relay, args=(tool, index), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _pump(self, source, target, seen):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                seen += data
                target.sendall(data)
        except OSError:
            pass
        try:
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def _relay(self, tool, index):
        tool.settimeout(60)
        with tool, socket.create_connection(self.upstream, timeout=60) as inbox:
            forward = threading.Thread(target=self._pump, args=(tool, inbox, self.requests[index]), daemon=True)
            forward.start()
            if index == 0:
                answer = self.answers[index]
                try:
                    while not whole_message(bytes(answer)):
                        data = inbox.recv(65536)
                        if not data:
                            break
                        answer += data
                except OSError:
                    pass
                tool.shutdown(socket.SHUT_RDWR)
            else:
                self._pump(inbox, tool, self.answers[index])
            forward.join(60)


def whole_message(data):
    """True when `data` holds an HTTP head and the whole body its Content-Length names."""
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return len(body) == length


def body_of(data):
    """The body of an HTTP request, its multipart boundary (new on each send) blanked out."""
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-type" and b"boundary=" in value:
            boundary = value.split(b"boundary=", 1)[1].split(b";")[0].strip().strip(b'"')
            body = body.replace(boundary, b"BOUNDARY")
    return body


def test_a_report_whose_answer_was_lost_is_sent_again_and_stored_once(tmp_path, work):
    build = os.path.abspath(BUILD)
    inbox = Inbox(tmp_path / "data", upload_address="127.0.0.12")
    inbox.add_account("support", PASSWORD)
    relay = LosingRelay("127.0.0.11", 80, ("127.0.0.12", inbox.upload_port))
    exe = winereport.prepare(build, work, "127.0.0.11", "/reports/upload")
    add_to_ini(exe, "[Outbox]\r\nRetrySeconds=2\r\n")
    set_client_log(work, "client log of the report whose answer was lost\r\n")
    try:
        inbox.start()
        relay.start()
        log = str(tmp_path / "file-report.log")
        assert not winereport.file_report(build, exe, "Answer lost", "Ann Example", "ann@example.com", "555 0100",
                                          log, stay=True)
        assert KEPT in open(log).read(), open(log).read()
        assert len(inbox.rows()) == 1
        log = str(tmp_path / "wait-outbox.log")
        assert winereport.wait_for_outbox(build, exe, 120, log), open(log).read()
        rows = inbox.rows()
    finally:
        relay.stop()
        inbox.stop()
    requests = [bytes(r) for r in relay.requests if r]
    assert len(requests) == 2, [r[:200] for r in requests]
    assert all(r.startswith(b"POST /reports/upload ") and whole_message(r) for r in requests)
    assert body_of(requests[0]) == body_of(requests[1])
    assert bytes(relay.answers[0]).startswith(b"HTTP/1.1 200"), bytes(relay.answers[0])
    assert bytes(relay.answers[1]).startswith(b"HTTP/1.1 200"), bytes(relay.answers[1])
    assert len(rows) == 1
    with open(os.path.join(inbox.data, "blobs", rows[0]["sha256"]), "rb") as f:
        archive = zipfile.ZipFile(io.BytesIO(f.read()))
    assert archive.read("KVCLIENT.LOG").decode() == "client log of the report whose answer was lost\r\n"
    assert rows[0]["description"] == "Answer lost"
    assert waiting(work) == []


def test_https_to_a_trusted_certificate_and_never_to_an_untrusted_one(tmp_path, work):
    build = os.path.abspath(BUILD)
    trust = os.path.join(build, "tests", "inbox", "trust-ca.exe")
    testca.make_ca(str(tmp_path / "ca"))
    cert, key = testca.make_server_cert(str(tmp_path / "server"), str(tmp_path / "ca"), "127.0.0.9")
    testca.make_ca(str(tmp_path / "other"), name="Untrusted Test CA")
    other_cert, other_key = testca.make_server_cert(str(tmp_path / "other-server"), str(tmp_path / "other"),
                                                    "127.0.0.10")
    ca_pem = winereport.windows_path(build, str(tmp_path / "ca" / "ca.pem"))
    trusted = Inbox(tmp_path / "data", upload_address="127.0.0.9", upload_port=443,
                    extra=["--tls-cert", cert, "--tls-key", key])
    untrusted = Inbox(tmp_path / "other-data", upload_address="127.0.0.10", upload_port=8443,
                      extra=["--tls-cert", other_cert, "--tls-key", other_key])
    trusted.add_account("support", PASSWORD)
    winereport.wine(build, trust, "add", ca_pem)
    try:
        trusted.start()
        untrusted.start()
        exe = winereport.prepare(build, work, "127.0.0.9", "/reports/upload")
        add_to_ini(exe, "secure=1\r\n")  # still in section Address
        log = str(tmp_path / "https.log")
        assert winereport.file_report(build, exe, "Sent over HTTPS", "Ann", "", "", log), open(log).read()
        seen = read_newest_report(trusted.pages, "support", PASSWORD)
        assert seen["description"] == "Sent over HTTPS"
        assert seen["logs"]["KVCLIENT.LOG"].startswith("client started")

        exe = winereport.prepare(build, work, "127.0.0.10", "/reports/upload")
        add_to_ini(exe, "secure=1\r\nport=8443\r\n")
        log = str(tmp_path / "untrusted.log")
        assert not winereport.file_report(build, exe, "Must not go", "Ann", "", "", log)
        assert KEPT in open(log).read(), open(log).read()
        assert len(waiting(work)) == 1
        assert untrusted.rows() == []
    finally:
        trusted.stop()
        untrusted.stop()
        winereport.wine(build, trust, "remove", ca_pem, check=False)
