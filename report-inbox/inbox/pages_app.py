"""The support team's report pages: the list of reports, one report with its
user block, machine description, screenshot and logs, and downloads (the login
in front of them is in login.py).

Everything that came in with a report is hostile text: the templates escape it
(Jinja2 autoescaping), no page carries script, and the Content-Security-Policy
forbids any. Downloads go out as attachments under names made here.
"""
import os
import re
import urllib.parse

from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.responses import StreamingResponse
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles

from . import codepage
from . import feed as feedlib
from . import search, windows
from .group_pages import GroupPages
from .groups import STATUSES, Groups
from .account_pages import AccountPages, notice
from .api import Api, api_error_page
from .export import csv_response
from .deletion_pages import DeletionPages
from .login import Login
from .retention import Retention
from .web import HERE, SecurityHeaders, error_page, render, row_id

MAX_LOG_VIEW = 2 << 20  # bytes of a log shown on its page; the download has all
PER_PAGE = 50


def per_page(params):
    """Rows on a page: `per` from the query (1 to 200), else PER_PAGE."""
    per = params.get("per", "")
    return max(1, min(int(per), 200)) if per.isdigit() else PER_PAGE


def safe_name(name, fallback="file"):
    """A download name from an archive entry's name: its last component, only
    letters, digits, dot, dash and underscore, no leading dot."""
    base = re.split(r"[\\/]", name)[-1]
    cleaned = re.sub(r"[^A-Za-z0-9._-]", "_", base).lstrip(".")[:100]
    return cleaned or fallback


def attachment(name):
    return {"Content-Disposition": f'attachment; filename="{name}"'}


class Pages:
    def __init__(self, db, blobs):
        self.db = db
        self.blobs = blobs
        self.groups = Groups(db)

    async def index(self, request):
        q = request.query_params
        f = search.ReportFilters.from_query(q)
        after = q.get("after", "")
        rows, next_id = await run_in_threadpool(search.list_reports, self.db.engine, f,
                                                int(after) if after.isdigit() else None, per_page(q))
        choices = {}
        for column in ("version", "winver"):
            choices[column] = await run_in_threadpool(self.db.distinct_values, column)
        choices["winver"] = [(v, windows.name(v)) for v in choices["winver"]]
        owners = await run_in_threadpool(self.groups.owners)
        params = f.params()
        if "per" in q:
            params["per"] = str(per_page(q))
        return render("list.html", request, reports=rows, filters=f, choices=choices, owners=owners,
                      statuses=STATUSES, sorts=search.REPORT_SORTS,
                      first="/?" + urllib.parse.urlencode(params) if after else None,
                      next="/?" + urllib.parse.urlencode({**params, "after": next_id}) if next_id else None,
                      export="/export.csv" + ("?" + urllib.parse.urlencode(params) if params else ""),
                      **notice(request))

    async def export(self, request):
        return csv_response(self.db, request)

    async def load(self, request):
        report = await run_in_threadpool(self.db.report, row_id(request.path_params["report_id"]))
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

    async def report(self, request):
        report = await self.load(request)
        screenshot = next((i for i, e in enumerate(report["entries"]) if e["name"].lower() == feedlib.SCREENSHOT),
                          None)
        modules = [pair for pair in report["versions"] if pair[0] not in ("Winver", "InternetExplorer")]
        versions = dict(report["versions"])
        account = request.state.session["account"]
        await run_in_threadpool(self.groups.personal_data_viewed, account, report["id"])
        group = None
        if report["group_id"] is not None:
            group = await run_in_threadpool(self.groups.group, report["group_id"])
        similar = await run_in_threadpool(
            search.similar_reports, self.db.engine, report["id"],
            report["description"] + " " + (group["signature"] if group else ""))
        history = await run_in_threadpool(self.groups.report_history, report["id"])
        return render("report.html", request, report=report, screenshot=screenshot, modules=modules,
                      ie=versions.get("InternetExplorer"), windows_name=windows.name(report["winver"]),
                      header_line=codepage.decode(report["header_line"], _codepage(report)), group=group, similar=similar,
                      history=history)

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
        # A log is in the code page of its machine, or says otherwise.
        used = await run_in_threadpool(codepage.detect, data[:MAX_LOG_VIEW], _codepage(report))
        return render("entry.html", request, report=report, index=index, name=info.filename,
                      text=codepage.decode(data[:MAX_LOG_VIEW], used), codepage=used,
                      cut=len(data) > MAX_LOG_VIEW,
                      problem=problem, size=info.file_size)

    async def entry_download(self, request):
        report = await self.load(request)
        index = request.path_params["index"]
        archive, info = await run_in_threadpool(self.open_entry, report, index)
        return StreamingResponse(_closing(archive, feedlib.stream_entry(archive, info)),
                                 media_type="application/octet-stream",
                                 headers=attachment(f"report-{report['id']}-{safe_name(info.filename)}"))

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

    async def feed_download(self, request):
        report = await self.load(request)
        path = self.blobs.path(report["sha256"])
        if not await run_in_threadpool(os.path.exists, path):  # a file call: off the event loop
            raise HTTPException(404)
        return StreamingResponse(_file_chunks(path), media_type="application/zip",
                                 headers=attachment(f"report-{report['id']}-feed.zip"))


def _codepage(report):
    return report["codepage"] or codepage.DEFAULT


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


def make_pages_app(settings, db, blobs, busy=frozenset()):
    """The pages' application; `busy`: the hashes of archives that uploads of
    this process are committing (left alone when reports are deleted)."""
    login = Login(settings, db)
    pages = Pages(db, blobs)
    groups = GroupPages(db)
    retention = Retention(db, blobs, settings.blob_grace, busy)
    accounts = AccountPages(db)
    deletions = DeletionPages(retention)
    api = Api(db, retention)
    guarded = login.required
    routes = [
        Route("/", guarded(pages.index)),
        Route("/export.csv", guarded(pages.export)),
        Route("/login", login.login_page, methods=["GET"]),
        Route("/login", login.login, methods=["POST"]),
        Route("/logout", login.logout, methods=["POST"]),
        Route("/reports/{report_id}", guarded(pages.report)),
        Route("/reports/{report_id}/delete", guarded(deletions.delete_report), methods=["POST"]),
        Route("/reports/{report_id}/feed.zip", guarded(pages.feed_download)),
        Route("/reports/{report_id}/screenshot.jpg", guarded(pages.screenshot)),
        Route("/reports/{report_id}/entries/{index:int}", guarded(pages.entry)),
        Route("/reports/{report_id}/entries/{index:int}/download", guarded(pages.entry_download)),
        Route("/reports/{report_id}/move", guarded(groups.move), methods=["POST"]),
        Route("/groups", guarded(groups.list)),
        Route("/groups/bulk", guarded(groups.bulk), methods=["POST"]),
        Route("/groups/{group_id}", guarded(groups.page)),
        Route("/groups/{group_id}/triage", guarded(groups.triage), methods=["POST"]),
        Route("/groups/{group_id}/notes", guarded(groups.note), methods=["POST"]),
        Route("/groups/{group_id}/merge", guarded(groups.merge), methods=["POST"]),
        Route("/trends", guarded(groups.trends)),
        Route("/trends/{by}.png", guarded(groups.chart)),
        Route("/audit", guarded(groups.audit)),
        Route("/privacy", guarded(deletions.person), methods=["GET"]),
        Route("/privacy", guarded(deletions.delete_person), methods=["POST"]),
        Route("/accounts", guarded(accounts.accounts), methods=["GET"]),
        Route("/accounts", guarded(accounts.add), methods=["POST"]),
        Route("/accounts/{account_id}/{action}", guarded(accounts.change), methods=["POST"]),
        Route("/settings", guarded(accounts.settings), methods=["GET"]),
        Route("/settings", guarded(accounts.save_settings), methods=["POST"]),
        Route("/tokens", guarded(accounts.tokens), methods=["GET"]),
        Route("/tokens", guarded(accounts.new_token), methods=["POST"]),
        Route("/tokens/{token_id}/revoke", guarded(accounts.revoke_token), methods=["POST"]),
        *api.routes(),
        Mount("/static", StaticFiles(directory=os.path.join(HERE, "static")), name="static"),
    ]
    app = Starlette(routes=routes, middleware=[Middleware(SecurityHeaders)],
                    exception_handlers={HTTPException: api_error_page(error_page)})
    # A path with a slash too many is not found (and not redirected to an
    # address made from the Host header).
    app.router.redirect_slashes = False
    app.state.read_timeout = settings.read_timeout  # the bounds of the forms' bodies
    app.state.min_rate = settings.min_rate
    return app
