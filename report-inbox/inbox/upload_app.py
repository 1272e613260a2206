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
import io
import logging
import math
import os
import threading

from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Mount, request_response

from . import codepage
from . import feed as feedlib
from .bodies import ClientGone, receive_body
from .collect import remove_uncommitted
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


class Incoming:
    """An upload on its way to disk, in a file of incoming/ (see
    BlobStore.new_incoming). The event loop
    gathers the payload's pieces and hands them on in runs of WRITE_RUN bytes;
    worker threads make the file and write to it, so that a slow disk (a
    network file system) holds up this upload alone, not the event loop.
    Memory per upload: one run and one received chunk."""

    WRITE_RUN = 512 << 10

    def __init__(self, blobs):
        self.blobs = blobs
        self.pieces = []
        self.held = 0
        self.file = self.path = None
        self.lock = threading.Lock()  # one thread at a time works on the file
        self.discarded = False

    def add(self, piece):
        self.pieces.append(piece)
        self.held += len(piece)

    def take(self):
        pieces, self.pieces, self.held = self.pieces, [], 0
        return pieces

    def write(self, pieces):
        """In a worker thread."""
        with self.lock:
            if self.discarded:
                return
            if self.file is None:
                self.file, self.path = self.blobs.new_incoming()
            self.file.writelines(pieces)

    def discard(self):
        """In a worker thread: the file is closed and removed, and writes still
        queued do nothing."""
        with self.lock:
            self.discarded = True
            if self.file is not None:
                self.file.close()
                if self.path is not None:
                    _remove(self.path)


class Uploads:
    def __init__(self, settings, db, blobs):
        self.settings = settings
        self.db = db
        self.blobs = blobs
        self.limiter = RateLimiter(settings.rate_count, settings.rate_window)
        # Seconds after which a refused address has a token again, at the latest.
        self.limiter_wait = math.ceil(settings.rate_window / max(settings.rate_count, 1))
        # Threads for the writes, the flush and the file calls of uploads
        # (their waits on the disk overlap); asyncio's executor hands work over
        # with less overhead than the framework's thread pool.
        self.executor = concurrent.futures.ThreadPoolExecutor(max_workers=32, thread_name_prefix="upload")
        # The archives' renames are made durable once per group of rows, right
        # before the rows are committed.
        self.writer = ReportWriter(db, settings.duplicate_window, before_commit=blobs.sync)
        self.quota = Quota(settings, blobs)
        # The hashes of archives between their rename and their row's commit,
        # which a collection must leave alone.
        self.keeping = collections.Counter()

    async def receive(self, request):
        """Streams the upload into a file below incoming/, hashing it on the way
        (hashlib releases the GIL on large pieces); returns (parser, Incoming,
        SHA-256) with the last pieces still held. On any fault the file goes
        and UploadError is raised."""
        s = self.settings
        loop = asyncio.get_running_loop()
        started = loop.time()
        length = content_length(request, s.max_upload)
        boundary = boundary_from_content_type(header(request.scope, b"content-type"))
        parser = UploadParser(boundary, length)
        digest = hashlib.sha256()
        incoming = Incoming(self.blobs)
        writing = None  # the run being written
        try:
            async for chunk in receive_body(request, started + s.request_deadline, s.read_timeout,
                                          s.min_rate):
                for piece in parser.feed(chunk):
                    digest.update(piece)
                    incoming.add(piece)
                if incoming.held >= incoming.WRITE_RUN:
                    if writing is not None:
                        await writing
                    writing = loop.run_in_executor(self.executor, incoming.write, incoming.take())
            parser.finish()  # what it still holds is the closing boundary
            if writing is not None:
                await writing
        except BaseException:
            self.executor.submit(incoming.discard)  # after the write under way, if any
            raise
        return parser, incoming, digest.hexdigest()

    def keep(self, parser, incoming, sha256, address):
        """Writes the last pieces, flushes the archive to disk, reads it
        (bounded) and moves it to its place under its hash; returns the
        report's row and the hold on the archive (BlobStore.keep), to be closed
        once the row is committed or given up. Runs in a worker thread (fsync
        and the file calls release the GIL), on the file still open."""
        try:
            pieces = incoming.take()
            # An upload smaller than a run is still all in hand: read from
            # memory, without a system call (and a wait for the interpreter
            # lock) for each record.
            whole = io.BytesIO(b"".join(pieces)) if incoming.file is None else None
            incoming.write(pieces)
            out = incoming.file
            out.flush()
            os.fsync(out.fileno())
            size = out.seek(0, 2)
            # The header and userinpt.txt come from one machine, in one
            # code page: told from both together.
            feed = feedlib.read_feed(out if whole is None else whole, lambda data: codepage.detect(
                parser.header_line + b"\n" + data, self.settings.codepage))
            if feed.unreadable and not self.settings.keep_unreadable:
                raise UploadError(422, f"the file is not a readable archive ({feed.problem})")
            hold = self.blobs.keep(out, incoming.path, sha256)
        except BaseException:
            incoming.discard()
            raise
        used = feed.codepage or codepage.detect(parser.header_line, self.settings.codepage)
        fields = {k: codepage.decode(v, used) for k, v in parser.fields.items()}
        return report_row(address, fields, parser.header_line, used, sha256, size, feed), hold

    def remove_uncommitted(self, hold, sha256):
        if hold is not None:
            hold.close()
        remove_uncommitted(self.db, self.blobs, sha256, lambda: self.keeping[sha256] > 1)

    async def upload(self, request):
        address = client_address(request)
        key = sender_key(address)
        if not self.limiter.allow(key):
            return PlainTextResponse("Too many reports from this address; try again later.\r\n", status_code=429,
                                     headers={"Retry-After": str(self.limiter_wait)})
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
            parser, incoming, sha256 = await self.receive(request)
        except UploadError as e:
            log.info("upload from %s refused: %s", address, e.reason)
            return PlainTextResponse(e.reason + "\r\n", status_code=e.status, headers={"Connection": "close"})
        except ClientGone:
            log.info("upload from %s: the client went away", address)
            return PlainTextResponse("", status_code=400)
        except OSError as e:
            return _not_stored(address, e)
        self.keeping[sha256] += 1
        row = hold = None
        try:
            row, hold = await asyncio.get_running_loop().run_in_executor(self.executor, self.keep, parser, incoming,
                                                                          sha256, address)
            committed = self.writer.add(row, hold)
            hold = None  # the writer's now: closed once the commit is decided
            # Should the commit fail or take too long, the client hears that the
            # report was not stored and sends it again. Should it take too long,
            # the stored archive stays until a collection finds no report refers
            # to it (it is named by its content, and the row may be committed
            # after all: the report sent again is then found to be the same one).
            async with asyncio.timeout(self.settings.commit_timeout):
                added = await committed
        except UploadError as e:
            log.info("upload from %s refused: %s", address, e.reason)
            return PlainTextResponse(e.reason + "\r\n", status_code=e.status)
        except TimeoutError as e:
            return _not_stored(address, e)
        except Exception as e:  # noqa: BLE001 - a disk or database fault
            if row is not None:  # the commit failed: its archive goes now unless another upload or report needs it
                held, hold = hold, None
                await asyncio.get_running_loop().run_in_executor(
                    self.executor, self.remove_uncommitted, held, sha256)
            return _not_stored(address, e)
        finally:
            if hold is not None:
                self.executor.submit(hold.close)  # a lock's release may wait on a network file system
            self.keeping[sha256] -= 1
            if not self.keeping[sha256]:
                del self.keeping[sha256]
        if added:
            log.info("report from %s stored (%s)", address, sha256)
        else:
            log.info("report from %s is one received before (%s): nothing new stored", address, sha256)
        return PlainTextResponse("OK\r\n")


def _not_stored(address, error):
    log.warning("upload from %s not stored: %s", address, repr(error) if str(error) == "" else error)
    return PlainTextResponse("The report could not be stored; try again later.\r\n", status_code=503,
                             headers={"Retry-After": "30"})


def _remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def request_target(scope):
    """The request's target as the client sent it: path and query."""
    target = scope.get("raw_path") or scope["path"].encode("utf-8")
    if scope.get("query_string"):
        target += b"?" + scope["query_string"]
    return target


def make_upload_app(settings, db, blobs):
    """The upload listener's application. The target is matched, query and
    all, byte for byte against the paths given (as server.ini spells them);
    any other target is 404, with or without a trailing slash."""
    uploads = Uploads(settings, db, blobs)
    targets = {path.encode("utf-8") for path in settings.upload_paths}

    upload = request_response(uploads.upload)

    async def dispatch(scope, receive, send):
        if request_target(scope) not in targets:
            response = PlainTextResponse("Not found\r\n", status_code=404)
        elif scope["method"] != "POST":
            response = PlainTextResponse("Method not allowed\r\n", status_code=405, headers={"Allow": "POST"})
        else:
            return await upload(scope, receive, send)
        await response(scope, receive, send)

    app = Starlette(routes=[Mount("", app=dispatch)])
    app.state.uploads = uploads
    return app
