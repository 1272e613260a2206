"""The upload listener: takes kvBugReporter's POST on the configured path(s),
streams the body to disk while parsing it, and answers 200 only once the report
is stored durably (archive flushed and moved to its place, row committed).

Bounds: Content-Length is required and must not exceed the cap; each read waits
at most read_timeout seconds, the whole upload at most request_deadline, and
the body must keep to min_rate (bodies.py); each sender (an address, or an IPv6
/64) gets rate_count uploads per rate_window seconds. A request
that fails any check gets a 4xx and leaves nothing behind.
"""
import asyncio
import collections
import concurrent.futures
import hashlib
import logging
import os

from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Route

from . import feed as feedlib
from .bodies import ClientGone, receive_body
from .ratelimit import RateLimiter, sender_key
from .queries import report_row
from .quota import Quota
from .upload_format import UploadError, UploadParser, boundary_from_content_type
from .writer import ReportWriter

log = logging.getLogger("inbox.upload")


def header(scope, name):
    for key, value in scope["headers"]:
        if key == name:
            return value
    return None


def client_address(request):
    return request.client.host if request.client else "unknown"


def content_length(request, cap):
    value = header(request.scope, b"content-length")
    if header(request.scope, b"transfer-encoding") is not None or value is None:
        raise UploadError(411, "Content-Length is required")
    if not value.isdigit() or len(value) > 18:
        raise UploadError(400, "Content-Length is not a number")
    length = int(value)
    if length > cap:
        raise UploadError(413, f"the upload is larger than {cap} bytes")
    return length


class Uploads:
    def __init__(self, settings, db, blobs):
        self.settings = settings
        self.db = db
        self.blobs = blobs
        self.limiter = RateLimiter(settings.rate_count, settings.rate_window)
        # Threads for the flush and the file calls of uploads (their waits on
        # the disk overlap); asyncio's executor hands work over with less
        # overhead than the framework's thread pool.
        self.executor = concurrent.futures.ThreadPoolExecutor(max_workers=32, thread_name_prefix="upload")
        # The archives' renames are made durable once per group of rows, right
        # before the rows are committed.
        self.writer = ReportWriter(db, before_commit=blobs.sync)
        self.quota = Quota(settings, blobs)
        # The hashes of archives between their rename and their row's commit,
        # which a collection must leave alone.
        self.keeping = collections.Counter()

    async def receive(self, request):
        """Streams the upload into a file below incoming/, hashing it on the way
        (hashlib releases the GIL on large pieces); returns (parser, open file,
        path, SHA-256). On any fault the file is gone and UploadError raised."""
        s = self.settings
        started = asyncio.get_running_loop().time()
        length = content_length(request, s.max_upload)
        boundary = boundary_from_content_type(header(request.scope, b"content-type"))
        parser = UploadParser(boundary, length)
        digest = hashlib.sha256()
        out, path = self.blobs.new_incoming()
        try:
            async for chunk in receive_body(request, started + s.request_deadline, s.read_timeout,
                                          s.min_rate):
                for piece in parser.feed(chunk):
                    digest.update(piece)
                    out.write(piece)
            parser.finish()  # what it still holds is the closing boundary
        except BaseException:
            out.close()
            _remove(path)
            raise
        return parser, out, path, digest.hexdigest()

    def keep(self, parser, out, path, sha256, address):
        """Flushes the archive to disk, reads it (bounded) and moves it to its
        place under its hash; returns the report's row. Runs in a worker thread
        (fsync and the file calls release the GIL), on the file still open."""
        try:
            with out:  # closed, and so unlocked, only once it is in its place
                out.flush()
                os.fsync(out.fileno())
                size = out.seek(0, 2)
                feed = feedlib.read_feed(out)
                if feed.unreadable and not self.settings.keep_unreadable:
                    raise UploadError(422, f"the file is not a readable archive ({feed.problem})")
                self.blobs.keep(path, sha256)
        except BaseException:
            _remove(path)
            raise
        fields = {k: feedlib.decode(v) for k, v in parser.fields.items()}
        return report_row(address, fields, parser.header_line, sha256, size, feed)

    async def upload(self, request):
        address = client_address(request)
        key = sender_key(address)
        if not self.limiter.allow(key):
            return PlainTextResponse("Too many reports from this address; try again later.\r\n", status_code=429,
                                     headers={"Retry-After": str(int(self.settings.rate_window))})
        try:
            held = content_length(request, self.settings.max_upload)
        except UploadError:
            held = 0  # answered by receive()
        refused = self.quota.admit(key, held)
        if refused:
            status, reason, wait = refused
            log.info("upload from %s refused: %s", address, reason)
            headers = {"Connection": "close"}
            if wait:
                headers["Retry-After"] = str(wait)
            return PlainTextResponse(reason + "\r\n", status_code=status, headers=headers)
        response = None
        try:
            response = await self.store(request, address)
            return response
        finally:
            self.quota.release(held, held if response is not None and response.status_code == 200 else 0)

    async def store(self, request, address):
        try:
            parser, out, path, sha256 = await self.receive(request)
        except UploadError as e:
            log.info("upload from %s refused: %s", address, e.reason)
            return PlainTextResponse(e.reason + "\r\n", status_code=e.status, headers={"Connection": "close"})
        except ClientGone:
            log.info("upload from %s: the client went away", address)
            return PlainTextResponse("", status_code=400)
        self.keeping[sha256] += 1
        try:
            try:
                row = await asyncio.get_running_loop().run_in_executor(self.executor, self.keep, parser, out, path,
                                                                        sha256, address)
            except UploadError as e:
                log.info("upload from %s refused: %s", address, e.reason)
                return PlainTextResponse(e.reason + "\r\n", status_code=e.status)
            # Should the commit fail, the client gets a 500 and the stored
            # archive stays until a collection finds no report refers to it: it
            # is named by its content, and an identical upload may be
            # committing it right now.
            await self.writer.add(row)
        finally:
            self.keeping[sha256] -= 1
            if not self.keeping[sha256]:
                del self.keeping[sha256]
        log.info("report from %s stored (%s)", address, sha256)
        return PlainTextResponse("OK\r\n")


def _remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


async def _not_found(request, exc):
    return PlainTextResponse("Not found\r\n", status_code=404)


def make_upload_app(settings, db, blobs):
    uploads = Uploads(settings, db, blobs)
    routes = [Route(path, uploads.upload, methods=["POST"]) for path in settings.upload_paths]
    app = Starlette(routes=routes, exception_handlers={404: _not_found})
    app.state.uploads = uploads
    return app
