"""Request bodies read within bounds of time, for both listeners: each read
waits at most `read_timeout` seconds, the whole body ends by `deadline`, and
after the first `read_timeout` seconds the body must have come at `min_rate`
bytes a second or more on average, so that a client dribbling a byte now and
then cannot hold a connection until the deadline."""
import asyncio

from .upload_format import UploadError


class ClientGone(Exception):
    pass


async def receive_body(request, deadline, read_timeout, min_rate=0):
    """Yields the body's chunks as they come (see the module's notes; times in
    the event loop's clock). One timer per request, moved on with each chunk:
    to the earliest of the next read's bound, the deadline, and the moment the
    bytes so far fall below the minimum rate. Raises UploadError 408 when a
    bound is passed, ClientGone when the client closes."""
    loop = asyncio.get_running_loop()
    started = loop.time()
    received = 0
    try:
        async with asyncio.timeout(None) as timer:
            while True:
                due = min(loop.time() + read_timeout, deadline)
                if min_rate > 0:
                    due = min(due, started + read_timeout + received / min_rate)
                timer.reschedule(due)
                message = await request.receive()
                if message["type"] == "http.disconnect":
                    raise ClientGone()
                body = message.get("body", b"")
                if body:
                    received += len(body)
                    yield body
                if not message.get("more_body", False):
                    return
    except TimeoutError:
        now = loop.time()
        if now >= deadline:
            raise UploadError(408, "the upload took too long") from None
        if min_rate > 0 and now >= started + read_timeout + received / min_rate:
            raise UploadError(408, "the client sends too slowly") from None
        raise UploadError(408, "the client stopped sending") from None
