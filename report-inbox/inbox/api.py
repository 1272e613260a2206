"""The JSON API for scripts and other tools, under /api/v1/, authenticated by
an API token (`Authorization: Bearer TOKEN`, made and revoked in the pages) that
acts with its account's role. No cookies are read here, so no CSRF token is
needed; every answer is JSON, errors as {"error": "..."}.

  GET    /api/v1/reports[?user=&version=&winver=&search=&page=&per_page=]
  GET    /api/v1/reports.csv[?the same filters]
  GET    /api/v1/reports/{id}
  DELETE /api/v1/reports/{id}                         (managers)

Further resources add their routes to `routes()` the same way, each handler
wrapped by `Api.authenticated`.
"""
import datetime
import hmac

from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

from . import codepage
from .export import csv_lines
from .roles import require_manager

MAX_PER_PAGE = 200
FILTERS = ("user", "version", "winver", "search")
MESSAGES = {400: "bad request", 401: "a valid API token is required", 403: "this needs a manager's token",
            404: "not found", 405: "method not allowed"}


def list_filters(params):
    """The list's filters from query parameters (each bounded), None where unset."""
    return {key: (params.get(key, "")[:200] or None) for key in FILTERS}


def page_number(params, name="page", default=1, top=100000):
    try:
        return max(1, min(int(params.get(name, str(default))), top))
    except ValueError:
        return default


def jsonable(value, used=codepage.DEFAULT):
    if isinstance(value, datetime.datetime):
        return value.strftime("%Y-%m-%dT%H:%M:%SZ")
    if isinstance(value, bytes):
        return codepage.decode(value, used)
    return value


def report_json(row):
    used = row.get("codepage") or codepage.DEFAULT  # the code page the report's text was read in
    return {key: jsonable(value, used) for key, value in row.items()}


def error(status, message=None):
    return JSONResponse({"error": message or MESSAGES.get(status, "error")}, status_code=status)


class Api:
    def __init__(self, db, retention):
        self.db = db
        self.retention = retention

    def authenticated(self, handler):
        async def endpoint(request):
            scheme, _, token = request.headers.get("authorization", "").partition(" ")
            token = token.strip()
            if not hmac.compare_digest(scheme.lower(), "bearer") or not token or len(token) > 200:
                return error(401)
            session = await run_in_threadpool(self.db.api_session, token)
            if session is None:
                return error(401)
            request.state.session = session
            try:
                return await handler(request)
            except HTTPException as e:
                return error(e.status_code)
        return endpoint

    async def reports(self, request):
        params = request.query_params
        per_page = page_number(params, "per_page", 50, MAX_PER_PAGE)
        page = page_number(params)
        rows, more = await run_in_threadpool(self.db.list_reports, page=page, per_page=per_page,
                                             **list_filters(params))
        return JSONResponse({"reports": [report_json(r) for r in rows], "page": page, "more": more})

    async def reports_csv(self, request):
        return await csv_response(self.db, request)

    async def report(self, request):
        report = await run_in_threadpool(self.db.report, _id(request))
        if report is None:
            return error(404)
        return JSONResponse(report_json(report))

    async def delete_report(self, request):
        require_manager(request)
        deleted = await run_in_threadpool(self.retention.delete_report, _id(request),
                                          request.state.session["account_id"])
        return Response(status_code=204) if deleted else error(404)

    def routes(self):
        a = self.authenticated
        return [
            Route("/api/v1/reports", a(self.reports), methods=["GET"]),
            Route("/api/v1/reports.csv", a(self.reports_csv), methods=["GET"]),
            Route("/api/v1/reports/{report_id}", a(self.report), methods=["GET"]),
            Route("/api/v1/reports/{report_id}", a(self.delete_report), methods=["DELETE"]),
        ]


def _id(request):
    try:
        return int(request.path_params["report_id"])
    except ValueError:
        raise HTTPException(404) from None


EXPORT_LIMIT = 100000


async def csv_response(db, request):
    """The filtered list (as the list's query parameters give it) as CSV, up to
    EXPORT_LIMIT reports."""
    filters = list_filters(request.query_params)
    rows = await run_in_threadpool(lambda: list(db.iter_reports(limit=EXPORT_LIMIT, **filters)))
    return StreamingResponse(csv_lines(rows), media_type="text/csv; charset=utf-8",
                             headers={"Content-Disposition": 'attachment; filename="reports.csv"'})
