#!/usr/bin/env python3
"""The loopback report receiver under concurrent uploads: its threads share one
request counter, so every request must get a number of its own and every
request's files must be kept."""
import http.client
import importlib.machinery
import importlib.util
import os
import sys
import tempfile
import threading
import unittest

sys.dont_write_bytecode = True  # the receiver has no .py name; keep tools/ clean

HERE = os.path.dirname(os.path.abspath(__file__))
RECEIVER = os.path.join(HERE, "..", "..", "tools", "report-receiver")


def load_receiver():
    loader = importlib.machinery.SourceFileLoader("report_receiver", RECEIVER)
    found = importlib.util.spec_from_loader("report_receiver", loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


class ConcurrentRequests(unittest.TestCase):
    CLIENTS = 8
    REQUESTS_EACH = 10

    def test_every_request_gets_a_number_of_its_own(self):
        receiver = load_receiver()
        with tempfile.TemporaryDirectory() as spool:
            handler = type("SpoolHandler", (receiver.Handler,), {"spool": spool})
            server = receiver.ThreadingHTTPServer(("127.0.0.1", 0), handler)
            serving = threading.Thread(target=server.serve_forever, daemon=True)
            serving.start()
            port = server.server_address[1]
            failures = []
            start = threading.Barrier(self.CLIENTS)

            def client(index):
                try:
                    start.wait(timeout=10)
                    for n in range(self.REQUESTS_EACH):
                        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                        body = b"client %d request %d" % (index, n)
                        connection.request("POST", "/upload", body=body)
                        response = connection.getresponse()
                        response.read()
                        connection.close()
                        if response.status != 200:
                            failures.append(response.status)
                except Exception as error:  # reported below, in the test's thread
                    failures.append(repr(error))

            clients = [threading.Thread(target=client, args=(i,)) for i in range(self.CLIENTS)]
            for thread in clients:
                thread.start()
            for thread in clients:
                thread.join(timeout=60)
            server.shutdown()
            server.server_close()

            self.assertEqual([], failures)
            total = self.CLIENTS * self.REQUESTS_EACH
            with open(os.path.join(spool, "counter")) as f:
                self.assertEqual(str(total), f.read().strip())
            bodies = set()
            for number in range(1, total + 1):
                with open(os.path.join(spool, "%d.raw" % number), "rb") as f:
                    raw = f.read()
                bodies.add(raw.split(b"\r\n\r\n", 1)[1])
            self.assertEqual(total, len(bodies))


if __name__ == "__main__":
    sys.exit(unittest.main())
