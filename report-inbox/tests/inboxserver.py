"""Starts the real inbox (`report-inbox serve`) for a test and stops it after."""
import os
import signal
import socket
import subprocess
import time

import sqlalchemy as sa

INBOX = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "report-inbox")
PYTHON = "/usr/bin/python3"


def free_port(address="127.0.0.1"):
    with socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def wait_for_port(address, port, process=None, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"the process ended with {process.returncode}")
        try:
            with socket.create_connection((address, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {address}:{port}")


class Inbox:
    def __init__(self, data, database=None, upload_address="127.0.0.1", upload_port=None, pages_port=None,
                 extra=(), log=None):
        self.data = str(data)
        self.database = database
        self.upload_address = upload_address
        self.upload_port = upload_port or free_port(upload_address)
        self.pages_port = pages_port or free_port()
        self.extra = list(extra)
        self.log = log or os.path.join(self.data + ".log")
        self.process = None

    def command(self, *args, stdin=None):
        cmd = [PYTHON, INBOX, *args, "--data", self.data]
        if self.database:
            cmd += ["--database", self.database]
        return subprocess.run(cmd, input=stdin, capture_output=True, text=True, timeout=60)

    def add_account(self, name, password):
        result = self.command("add-account", name, "--password-stdin", stdin=password + "\n")
        assert result.returncode == 0, result.stderr

    def start(self):
        cmd = [PYTHON, INBOX, "serve", "--data", self.data, "--upload-address", self.upload_address,
               "--upload-port", str(self.upload_port), "--pages-address", "127.0.0.1",
               "--pages-port", str(self.pages_port), *self.extra]
        if self.database:
            cmd += ["--database", self.database]
        out = open(self.log, "ab")
        self.process = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        out.close()
        wait_for_port(self.upload_address, self.upload_port, self.process)
        wait_for_port("127.0.0.1", self.pages_port, self.process)
        return self

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    @property
    def pages(self):
        return f"http://127.0.0.1:{self.pages_port}"

    def engine(self):
        return sa.create_engine(self.database or "sqlite:///" + os.path.join(self.data, "inbox.db"), future=True)

    def rows(self):
        engine = self.engine()
        try:
            with engine.connect() as conn:
                return [r._asdict() for r in conn.execute(sa.text("SELECT * FROM reports ORDER BY id"))]
        finally:
            engine.dispose()

    def blobs(self):
        found = []
        for folder, _, files in os.walk(os.path.join(self.data, "blobs")):
            found += files
        return sorted(found)

    def incoming(self):
        return os.listdir(os.path.join(self.data, "incoming"))
