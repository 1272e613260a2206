"""Runs the inbox: one process, two listeners (uploads and pages) on one event
loop, both served by uvicorn."""
import asyncio
import collections
import logging
import signal

import h11
import uvicorn
from uvicorn.protocols.http.h11_impl import H11Protocol

from .pages_app import make_pages_app
from .blobs import BlobStore
from .collect import Collector
from .groups import Grouper
from .jobs import Jobs
from .notify import Notifier
from .queries import Database
from .ratelimit import sender_key
from .upload_app import make_upload_app

log = logging.getLogger("inbox")


_BUSY_TEXT = b"Too many connections from this address.\r\n"
BUSY = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nConnection: close\r\n"
        b"Content-Length: %d\r\n\r\n%s" % (len(_BUSY_TEXT), _BUSY_TEXT))


class Connections:
    """The connections of one listener: how many each sender (ratelimit.sender_key)
    holds open, and those still sending a request's headers, oldest first.
    Senders named in `exempt` (the proxies, which keep limits of their own)
    have no share; "*" exempts every sender."""

    def __init__(self, per_address, max_waiting, exempt=()):
        self.per_address = per_address
        self.max_waiting = max_waiting
        self.exempt = {sender_key(a.strip()) for a in exempt}
        self.open = collections.Counter()
        self.waiting = {}  # protocol -> None, in the order they began to wait

    def admit(self, key):
        if self.per_address <= 0 or "*" in self.exempt or key in self.exempt:
            return True
        return self.open[key] < self.per_address


def bounded_protocol(connections, header_timeout):
    """uvicorn's HTTP/1.1 protocol within the bounds of `connections`: a sender
    over its share is answered 503 and closed at once; a connection may wait
    at most `header_timeout` seconds for each request's headers (uvicorn itself
    only bounds idle keep-alive), and when more connections wait for headers
    than the listener allows, the one waiting longest is closed. Requests
    whose headers have come are counted apart (RequestSlots), so connections
    that never finish their headers take no slot from them."""

    class Protocol(H11Protocol):
        key = None
        header_timer = None

        def connection_made(self, transport):
            super().connection_made(transport)
            key = sender_key(self.client[0]) if self.client else "unknown"
            if not connections.admit(key):
                transport.write(BUSY)
                transport.close()
                return
            self.key = key
            connections.open[key] += 1
            self._follow()

        def data_received(self, data):
            super().data_received(data)
            self._follow()

        def on_response_complete(self):
            super().on_response_complete()
            self._follow()

        def connection_lost(self, exc):
            self._stop_waiting()
            if self.key is not None:
                connections.open[self.key] -= 1
                if not connections.open[self.key]:
                    del connections.open[self.key]
                self.key = None
            super().connection_lost(exc)

        def _follow(self):
            """Starts or ends the wait for headers as the request's state says:
            h11 keeps the client IDLE until a request's headers have all come."""
            waiting = self.conn.their_state is h11.IDLE and not self.transport.is_closing()
            if waiting and self.header_timer is None:
                self.header_timer = self.loop.call_later(header_timeout, self._header_timeout)
                connections.waiting[self] = None
                if len(connections.waiting) > connections.max_waiting:
                    oldest = next(iter(connections.waiting))
                    oldest._stop_waiting()
                    oldest.transport.close()
            elif not waiting:
                self._stop_waiting()

        def _stop_waiting(self):
            if self.header_timer is not None:
                self.header_timer.cancel()
                self.header_timer = None
            connections.waiting.pop(self, None)

        def _header_timeout(self):
            self.header_timer = None
            connections.waiting.pop(self, None)
            if not self.transport.is_closing():
                self.transport.close()

    return Protocol


class RequestSlots:
    """At most `limit` requests under way on a listener (counted from their
    headers to their answer); more are answered 503."""

    def __init__(self, app, limit):
        self.app = app
        self.limit = limit
        self.active = 0

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http" or self.active < self.limit:
            self.active += 1
            try:
                return await self.app(scope, receive, send)
            finally:
                self.active -= 1
        await send({"type": "http.response.start", "status": 503,
                    "headers": [(b"content-type", b"text/plain"), (b"connection", b"close")]})
        await send({"type": "http.response.body", "body": b"The inbox is busy; try again later.\r\n"})


class QuietServer(uvicorn.Server):
    def install_signal_handlers(self):
        pass  # one handler for both listeners: see run()


def listener(app, address, port, settings, tls=False):
    certificate = dict(ssl_certfile=settings.tls_cert, ssl_keyfile=settings.tls_key) if tls else {}
    connections = Connections(settings.max_connections_per_address, settings.max_connections,
                              (settings.forwarded_allow_ips or "").split(",") if settings.forwarded_allow_ips else ())
    config = uvicorn.Config(RequestSlots(app, settings.max_connections), host=address, port=port, lifespan="off",
                            access_log=False, **certificate, http=bounded_protocol(connections, settings.read_timeout),
                            timeout_keep_alive=5,
                            proxy_headers=bool(settings.forwarded_allow_ips),
                            forwarded_allow_ips=settings.forwarded_allow_ips or "127.0.0.1",
                            server_header=False, date_header=True, log_config=None,
                            log_level="info")  # not below: uvicorn would log every ASGI message
    return QuietServer(config)


def open_storage(settings):
    db = Database(settings.database_url)
    db.migrate()
    blobs = BlobStore(settings.data)
    # Uploads under way when a process stopped are of no use; those of other
    # processes on shared storage are locked and stay.
    Collector(settings, db, blobs).incoming()
    return db, blobs


async def collect_periodically(settings, collector, quota):
    """Both collections in a thread, at once and every collect_interval
    seconds, with the data folder counted again after each."""
    loop = asyncio.get_running_loop()

    def run():
        collector.run()
        quota.recount()

    while True:
        try:
            await loop.run_in_executor(None, run)
        except Exception:  # noqa: BLE001 - the next round tries again
            log.exception("the collection failed")
        await asyncio.sleep(settings.collect_interval)


async def serve_async(settings, db, blobs, ready=None):
    """Serves until stopped, with the scheduled jobs and the notifications
    running from before the first report is grouped."""
    upload_app = make_upload_app(settings, db, blobs)
    uploads = upload_app.state.uploads
    jobs = Jobs(settings, db, blobs, Notifier(settings, db), busy=uploads.keeping).start()
    try:
        return await _serve(settings, db, blobs, upload_app, ready)
    finally:
        jobs.stop()


async def _serve(settings, db, blobs, upload_app, ready):
    uploads = upload_app.state.uploads
    grouper = Grouper(db, blobs).start()
    upload_app.state.uploads.writer.after_commit = grouper.wake
    servers = [listener(upload_app, settings.upload_address, settings.upload_port, settings,
                        tls=bool(settings.tls_cert))]
    if settings.pages_port:
        servers.append(listener(make_pages_app(settings, db, blobs, uploads.keeping), settings.pages_address,
                                settings.pages_port, settings))
    loop = asyncio.get_running_loop()

    def stop(*_):
        for server in servers:
            server.should_exit = True

    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop)
    tasks = [asyncio.ensure_future(server.serve()) for server in servers]
    collecting = None
    if settings.collect_interval > 0:
        collecting = asyncio.ensure_future(collect_periodically(
            settings, Collector(settings, db, blobs, busy=uploads.keeping), uploads.quota))
    while not all(server.started for server in servers):
        if any(task.done() for task in tasks):
            stop()
            break
        await asyncio.sleep(0.05)
    else:
        log.info("uploads on %s://%s:%d%s", "https" if settings.tls_cert else "http", settings.upload_address,
                 settings.upload_port,
                 " ".join(settings.upload_paths))
        if settings.pages_port:
            log.info("pages on http://%s:%d/", settings.pages_address, settings.pages_port)
        if ready:
            ready()
    await asyncio.gather(*tasks, return_exceptions=True)
    if collecting is not None:
        collecting.cancel()
    upload_app.state.uploads.writer.stop(timeout=settings.commit_timeout)
    grouper.stop()
    return all(server.started for server in servers)


def serve(settings):
    db, blobs = open_storage(settings)
    try:
        return asyncio.run(serve_async(settings, db, blobs))
    finally:
        db.dispose()
