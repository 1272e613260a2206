"""What the pages share: the templates (autoescaping on), the security headers
of every response, url-encoded forms read with a bound, and error pages."""
import asyncio
import os
import urllib.parse

import jinja2
from starlette.exceptions import HTTPException
from starlette.responses import HTMLResponse, PlainTextResponse

from .bodies import ClientGone, receive_body
from .upload_format import UploadError

HERE = os.path.dirname(os.path.abspath(__file__))
MAX_FORM = 16 * 1024

CSP = ("default-src 'none'; img-src 'self'; style-src 'self'; form-action 'self'; "
       "frame-ancestors 'none'; base-uri 'none'")
SECURITY_HEADERS = [
    (b"content-security-policy", CSP.encode()),
    (b"x-content-type-options", b"nosniff"),
    (b"x-frame-options", b"DENY"),
    (b"referrer-policy", b"no-referrer"),
    (b"cache-control", b"no-store"),
]

templates = jinja2.Environment(loader=jinja2.FileSystemLoader(os.path.join(HERE, "templates")),
                               autoescape=True, undefined=jinja2.StrictUndefined)


def _when(value):
    return value.strftime("%Y-%m-%d %H:%M:%S UTC") if value else ""


def _size(value):
    for unit in ("bytes", "KB", "MB", "GB"):
        if value < 1024 or unit == "GB":
            return f"{value} {unit}" if unit == "bytes" else f"{value:.1f} {unit}"
        value /= 1024


templates.filters["when"] = _when
templates.filters["size"] = _size


class SecurityHeaders:
    """Adds the security headers to every response of the pages."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)

        async def send_with_headers(message):
            if message["type"] == "http.response.start":
                names = {name for name, _ in message.get("headers", [])}
                message["headers"] = list(message.get("headers", [])) + [
                    h for h in SECURITY_HEADERS if h[0] not in names]
            await send(message)

        await self.app(scope, receive, send_with_headers)


MAX_ID = (1 << 31) - 1  # the largest id an integer column holds


def row_id(text, status=404):
    """The id of a row from a path or a form: digits only, one the database
    can hold; anything else is answered `status`."""
    text = (text or "").strip()
    if not (text.isascii() and text.isdigit() and len(text) <= 10) or not 0 < int(text) <= MAX_ID:
        raise HTTPException(status)
    return int(text)


def render(template, request, status=200, **context):
    html = templates.get_template(template).render(session=getattr(request.state, "session", None), **context)
    return HTMLResponse(html, status_code=status)


async def read_form(request):
    """A url-encoded form, at most MAX_FORM bytes, as a dict."""
    return dict(await read_form_pairs(request))


async def read_form_pairs(request, max_fields=20):
    """A url-encoded form, at most MAX_FORM bytes and `max_fields` fields, as
    (name, value) pairs in order (a name may repeat)."""
    body = await read_body(request, "application/x-www-form-urlencoded")
    try:
        pairs = urllib.parse.parse_qsl(body.decode("utf-8"), keep_blank_values=True, max_num_fields=max_fields)
    except (UnicodeDecodeError, ValueError):
        raise HTTPException(400) from None
    return pairs


async def read_body(request, content_type, limit=MAX_FORM):
    """A request's body of `content_type`, at most `limit` bytes (400 for
    another type, 413 beyond), read within the bounds of time set on the
    application (`state.read_timeout`, `state.min_rate`): each read and the
    whole body within the read timeout (408)."""
    if request.headers.get("content-type", "").split(";")[0].strip().lower() != content_type:
        raise HTTPException(400)
    state = request.app.state
    timeout = getattr(state, "read_timeout", 30.0)
    deadline = asyncio.get_running_loop().time() + timeout
    body = bytearray()
    try:
        async for chunk in receive_body(request, deadline, timeout, getattr(state, "min_rate", 0)):
            body += chunk
            if len(body) > limit:
                raise HTTPException(413)
    except UploadError:
        raise HTTPException(408) from None
    except ClientGone:
        raise HTTPException(400) from None
    return bytes(body)


async def error_page(request, exc):
    status = getattr(exc, "status_code", 500)
    text = {403: "Forbidden", 404: "Not found", 400: "Bad request", 408: "Request timeout", 413: "Too large"}.get(status, "Error")
    return PlainTextResponse(f"{status} {text}\r\n", status_code=status)
