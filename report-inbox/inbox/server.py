"""Runs the inbox: one process, two listeners (uploads and pages) on one event
loop, both served by uvicorn."""
import asyncio
import logging
import signal

import h11
import uvicorn
from uvicorn.protocols.http.h11_impl import H11Protocol

from .pages_app import make_pages_app
from .blobs import BlobStore
from .jobs import Jobs
from .notify import Notifier
from .queries import Database
from .upload_app import make_upload_app

log = logging.getLogger("inbox")


def header_timeout_protocol(seconds):
    """uvicorn's HTTP/1.1 protocol with a bound on the time a client may take to
    send a request's headers (uvicorn itself only bounds idle keep-alive)."""

    class Protocol(H11Protocol):
        def connection_made(self, transport):
            super().connection_made(transport)
            self._arm_header_timer()

        def on_response_complete(self):
            super().on_response_complete()
            self._arm_header_timer()

        def _arm_header_timer(self):
            self.loop.call_later(seconds, self._header_timeout)

        def _header_timeout(self):
            # IDLE: no complete request line and headers since the timer was set
            # (a keep-alive connection with nothing to do is closed as well).
            if not self.transport.is_closing() and self.conn.their_state is h11.IDLE:
                self.transport.close()

    return Protocol


class QuietServer(uvicorn.Server):
    def install_signal_handlers(self):
        pass  # one handler for both listeners: see run()


def listener(app, address, port, settings):
    config = uvicorn.Config(app, host=address, port=port, lifespan="off", access_log=False,
                            http=header_timeout_protocol(settings.read_timeout),
                            limit_concurrency=settings.max_connections, timeout_keep_alive=5,
                            proxy_headers=bool(settings.forwarded_allow_ips),
                            forwarded_allow_ips=settings.forwarded_allow_ips or "127.0.0.1",
                            server_header=False, date_header=True, log_config=None)
    return QuietServer(config)


def open_storage(settings):
    db = Database(settings.database_url)
    db.migrate()
    blobs = BlobStore(settings.data)
    # Uploads under way when a process stopped are of no use; on shared storage
    # only those older than any upload could be are taken.
    blobs.clear_incoming(older_than=settings.request_deadline + 60)
    return db, blobs


async def serve_async(settings, db, blobs, ready=None):
    upload_app = make_upload_app(settings, db, blobs)
    servers = [listener(upload_app, settings.upload_address, settings.upload_port, settings)]
    if settings.pages_port:
        servers.append(listener(make_pages_app(settings, db, blobs), settings.pages_address, settings.pages_port,
                                settings))
    loop = asyncio.get_running_loop()

    def stop(*_):
        for server in servers:
            server.should_exit = True

    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop)
    tasks = [asyncio.ensure_future(server.serve()) for server in servers]
    while not all(server.started for server in servers):
        if any(task.done() for task in tasks):
            stop()
            break
        await asyncio.sleep(0.05)
    else:
        log.info("uploads on http://%s:%d%s", settings.upload_address, settings.upload_port,
                 " ".join(settings.upload_paths))
        if settings.pages_port:
            log.info("pages on http://%s:%d/", settings.pages_address, settings.pages_port)
        if ready:
            ready()
    await asyncio.gather(*tasks, return_exceptions=True)
    upload_app.state.uploads.writer.stop()
    return all(server.started for server in servers)


def serve(settings):
    db, blobs = open_storage(settings)
    jobs = Jobs(settings, db, blobs, Notifier(settings, db)).start()
    try:
        return asyncio.run(serve_async(settings, db, blobs))
    finally:
        jobs.stop()
        db.dispose()
