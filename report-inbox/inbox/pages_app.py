"""The support team's pages: login, the list of reports, one report with its
user block, machine description, screenshot and logs, and downloads.

Everything that came in with a report is hostile text: the templates escape it
(Jinja2 autoescaping), no page carries script, and the Content-Security-Policy
forbids any. Downloads go out as attachments under names made here.
"""
import datetime
import hmac
import os
import re
import secrets
import urllib.parse

import jinja2
from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.responses import HTMLResponse, PlainTextResponse, RedirectResponse, StreamingResponse
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles

from . import feed as feedlib
from .passwords import DUMMY, verify_password
from .ratelimit import RateLimiter

HERE = os.path.dirname(os.path.abspath(__file__))
SESSION_COOKIE = "inbox_session"
LOGIN_CSRF_COOKIE = "inbox_login"
MAX_FORM = 16 * 1024
MAX_LOG_VIEW = 2 << 20  # bytes of a log shown on its page; the download has all
PER_PAGE = 50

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


def safe_name(name, fallback="file"):
    """A download name from an archive entry's name: its last component, only
    letters, digits, dot, dash and underscore, no leading dot."""
    base = re.split(r"[\\/]", name)[-1]
    cleaned = re.sub(r"[^A-Za-z0-9._-]", "_", base).lstrip(".")[:100]
    return cleaned or fallback


def attachment(name):
    return {"Content-Disposition": f'attachment; filename="{name}"'}


class Pages:
    def __init__(self, settings, db, blobs):
        self.settings = settings
        self.db = db
        self.blobs = blobs
        self.login_limiter = RateLimiter(10, 60.0)

    # Sessions and forms

    def render(self, template, request, status=200, **context):
        html = templates.get_template(template).render(session=getattr(request.state, "session", None), **context)
        return HTMLResponse(html, status_code=status)

    def set_cookie(self, response, name, value, max_age, samesite="lax"):
        response.set_cookie(name, value, max_age=max_age, path="/", httponly=True, samesite=samesite,
                            secure=self.settings.secure_cookies)

    async def current_session(self, request):
        token = request.cookies.get(SESSION_COOKIE)
        if not token or len(token) > 100:
            return None
        return await run_in_threadpool(self.db.session, token)

    async def read_form(self, request):
        """A url-encoded form, at most MAX_FORM bytes."""
        if request.headers.get("content-type", "").split(";")[0].strip() != "application/x-www-form-urlencoded":
            raise HTTPException(400)
        body = bytearray()
        async for chunk in request.stream():
            body += chunk
            if len(body) > MAX_FORM:
                raise HTTPException(413)
        try:
            pairs = urllib.parse.parse_qsl(body.decode("utf-8"), keep_blank_values=True, max_num_fields=20)
        except (UnicodeDecodeError, ValueError):
            raise HTTPException(400) from None
        return dict(pairs)

    def require_login(handler):
        async def wrapped(self, request):
            session = await self.current_session(request)
            if session is None:
                target = request.url.path + ("?" + request.url.query if request.url.query else "")
                return RedirectResponse("/login?" + urllib.parse.urlencode({"next": target}), status_code=303)
            request.state.session = session
            return await handler(self, request)
        return wrapped

    # Login and logout

    async def login_page(self, request, error=None, status=200):
        token = secrets.token_urlsafe(32)
        response = self.render("login.html", request, status=status, csrf=token, error=error,
                               next=_local_target(request.query_params.get("next")))
        self.set_cookie(response, LOGIN_CSRF_COOKIE, token, max_age=3600, samesite="strict")
        return response

    async def login(self, request):
        form = await self.read_form(request)
        cookie = request.cookies.get(LOGIN_CSRF_COOKIE, "")
        if not cookie or not hmac.compare_digest(cookie, form.get("csrf", "")):
            return await self.login_page(request, "The form has expired; please try again.", status=400)
        address = request.client.host if request.client else "unknown"
        if not self.login_limiter.allow(address):
            return await self.login_page(request, "Too many attempts; wait a minute.", status=429)
        name, password = form.get("name", "")[:200], form.get("password", "")[:1000]
        account = await run_in_threadpool(self.db.account, name)
        stored = account["password_hash"] if account else DUMMY
        good = await run_in_threadpool(verify_password, password, stored)
        if not account or not good:
            return await self.login_page(request, "Wrong name or password.", status=401)
        lifetime = datetime.timedelta(hours=self.settings.session_hours)
        token = await run_in_threadpool(self.db.new_session, account["id"], lifetime)
        response = RedirectResponse(_local_target(form.get("next")), status_code=303)
        self.set_cookie(response, SESSION_COOKIE, token, max_age=int(lifetime.total_seconds()))
        response.delete_cookie(LOGIN_CSRF_COOKIE, path="/")
        return response

    async def logout(self, request):
        session = await self.current_session(request)
        form = await self.read_form(request)
        if session is None or not hmac.compare_digest(session["csrf"], form.get("csrf", "")):
            raise HTTPException(403)
        await run_in_threadpool(self.db.end_session, request.cookies[SESSION_COOKIE])
        response = RedirectResponse("/login", status_code=303)
        response.delete_cookie(SESSION_COOKIE, path="/")
        return response

    # Reports

    @require_login
    async def index(self, request):
        q = request.query_params
        filters = {key: q.get(key, "")[:200] for key in ("user", "version", "winver", "search")}
        try:
            page = max(1, min(int(q.get("page", "1")), 100000))
        except ValueError:
            page = 1
        rows, more = await run_in_threadpool(
            self.db.list_reports, filters["user"] or None, filters["version"] or None, filters["winver"] or None,
            filters["search"] or None, page, PER_PAGE)
        choices = {}
        for column in ("version", "winver"):
            choices[column] = await run_in_threadpool(self.db.distinct_values, column)

        def page_link(number):
            params = {k: v for k, v in filters.items() if v}
            params["page"] = str(number)
            return "/?" + urllib.parse.urlencode(params)

        return self.render("list.html", request, reports=rows, filters=filters, choices=choices, page=page,
                           previous=page_link(page - 1) if page > 1 else None,
                           next=page_link(page + 1) if more else None)

    async def load(self, request):
        try:
            report_id = int(request.path_params["report_id"])
        except ValueError:
            raise HTTPException(404) from None
        report = await run_in_threadpool(self.db.report, report_id)
        if report is None:
            raise HTTPException(404)
        return report

    def open_entry(self, report, index):
        """The stored archive and the entry at `index` of the report's list."""
        if report["archive_problem"] is not None and not report["entries"]:
            raise HTTPException(404)
        if not 0 <= index < len(report["entries"]):
            raise HTTPException(404)
        try:
            archive = feedlib.open_archive(self.blobs.path(report["sha256"]))
        except feedlib.FeedProblem:
            raise HTTPException(404) from None
        infos = archive.infolist()
        if index >= len(infos) or infos[index].filename != report["entries"][index]["name"]:
            archive.close()
            raise HTTPException(404)
        return archive, infos[index]

    @require_login
    async def report(self, request):
        report = await self.load(request)
        screenshot = next((i for i, e in enumerate(report["entries"]) if e["name"].lower() == feedlib.SCREENSHOT),
                          None)
        modules = [pair for pair in report["versions"] if pair[0] not in ("Winver", "InternetExplorer")]
        versions = dict(report["versions"])
        return self.render("report.html", request, report=report, screenshot=screenshot, modules=modules,
                           ie=versions.get("InternetExplorer"),
                           header_line=feedlib.decode(report["header_line"]))

    @require_login
    async def entry(self, request):
        report = await self.load(request)
        index = request.path_params["index"]

        def read():
            archive, info = self.open_entry(report, index)
            with archive:
                try:
                    return info, feedlib.read_entry(archive, info, MAX_LOG_VIEW + 1), None
                except feedlib.FeedProblem as e:
                    return info, b"", str(e)

        info, data, problem = await run_in_threadpool(read)
        return self.render("entry.html", request, report=report, index=index, name=info.filename,
                           text=feedlib.decode(data[:MAX_LOG_VIEW]), cut=len(data) > MAX_LOG_VIEW,
                           problem=problem, size=info.file_size)

    @require_login
    async def entry_download(self, request):
        report = await self.load(request)
        index = request.path_params["index"]
        archive, info = await run_in_threadpool(self.open_entry, report, index)
        return StreamingResponse(_closing(archive, feedlib.stream_entry(archive, info)),
                                 media_type="application/octet-stream",
                                 headers=attachment(f"report-{report['id']}-{safe_name(info.filename)}"))

    @require_login
    async def screenshot(self, request):
        report = await self.load(request)
        index = next((i for i, e in enumerate(report["entries"]) if e["name"].lower() == feedlib.SCREENSHOT), None)
        if index is None:
            raise HTTPException(404)

        def first_chunk():
            archive, info = self.open_entry(report, index)
            chunks = _closing(archive, feedlib.stream_entry(archive, info))
            return chunks, next(chunks, b"")

        chunks, first = await run_in_threadpool(first_chunk)
        if not first.startswith(b"\xff\xd8\xff"):  # shown only when it is a JPEG picture
            chunks.close()
            raise HTTPException(404)
        return StreamingResponse(_prepend(first, chunks), media_type="image/jpeg")

    @require_login
    async def feed_download(self, request):
        report = await self.load(request)
        path = self.blobs.path(report["sha256"])
        if not os.path.exists(path):
            raise HTTPException(404)
        return StreamingResponse(_file_chunks(path), media_type="application/zip",
                                 headers=attachment(f"report-{report['id']}-feed.zip"))


def _closing(archive, chunks):
    try:
        yield from chunks
    finally:
        archive.close()


def _prepend(first, chunks):
    yield first
    yield from chunks


def _file_chunks(path, size=1 << 16):
    with open(path, "rb") as f:
        while True:
            data = f.read(size)
            if not data:
                return
            yield data


def _local_target(value):
    """A redirect target that stays on this site."""
    if not value or not value.startswith("/") or value.startswith("//") or "\\" in value:
        return "/"
    return value


async def _error(request, exc):
    status = getattr(exc, "status_code", 500)
    text = {403: "Forbidden", 404: "Not found", 400: "Bad request", 413: "Too large"}.get(status, "Error")
    return PlainTextResponse(f"{status} {text}\r\n", status_code=status)


def make_pages_app(settings, db, blobs):
    pages = Pages(settings, db, blobs)
    routes = [
        Route("/", pages.index),
        Route("/login", pages.login_page, methods=["GET"]),
        Route("/login", pages.login, methods=["POST"]),
        Route("/logout", pages.logout, methods=["POST"]),
        Route("/reports/{report_id}", pages.report),
        Route("/reports/{report_id}/feed.zip", pages.feed_download),
        Route("/reports/{report_id}/screenshot.jpg", pages.screenshot),
        Route("/reports/{report_id}/entries/{index:int}", pages.entry),
        Route("/reports/{report_id}/entries/{index:int}/download", pages.entry_download),
        Mount("/static", StaticFiles(directory=os.path.join(HERE, "static")), name="static"),
    ]
    return Starlette(routes=routes, middleware=[Middleware(SecurityHeaders)],
                     exception_handlers={HTTPException: _error})
