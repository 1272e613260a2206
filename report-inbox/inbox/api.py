"""The JSON API for scripts and other tools, under /api/v1/, authenticated by
an API token (`Authorization: Bearer TOKEN`, made and revoked in the pages) that
acts with its account's role. No cookies are read here, so no CSRF token is
needed; every answer is JSON, errors as {"error": "..."} with a 4xx status.

  GET    /api/v1/reports[?the list page's filters&after=&per_page=]
  GET    /api/v1/reports.csv[?the list page's filters]
  GET    /api/v1/reports/{id}
  DELETE /api/v1/reports/{id}                         (managers)
  GET    /api/v1/groups[?status=&owner=&version=&search=&sort=&after=&per_page=]
  GET    /api/v1/groups/{id}
  PATCH  /api/v1/groups/{id}     {"status": ..., "owner": ...}   (managers)
  GET    /api/v1/groups/{id}/notes
  POST   /api/v1/groups/{id}/notes {"body": ...}                (managers)

A change goes through the same code as the pages' (groups.Groups), so it is
kept in the audit trail under the token's account just as theirs are. Further
resources add their routes to `routes()` the same way, each handler wrapped by
`Api.authenticated`.
"""
import datetime
import hmac
import http
import json

from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.responses import JSONResponse, Response
from starlette.routing import Route

from . import codepage, search
from .export import csv_response
from .group_pages import load_group, note_text
from .groups import STATUSES, Conflict, Groups
from .roles import require_manager
from .web import read_body, row_id

MAX_PER_PAGE = 200
MAX_BODY = 16 << 10  # bytes of a JSON request
MESSAGES = {400: "bad request", 401: "a valid API token is required", 403: "this needs a manager's token",
            404: "not found", 405: "method not allowed", 408: "the request's body came too slowly",
            413: f"the request's body is larger than {MAX_BODY} bytes"}


def list_filters(kind, params):
    """A list's filters from the query (search.ReportFilters or GroupFilters);
    an unknown status or sort is 400, not quietly the default."""
    f = kind.from_query(params)
    if params.get("status") and f.status not in STATUSES:
        raise bad_request("unknown status; one of: " + ", ".join(STATUSES))
    if params.get("sort") and params["sort"] != f.sort:
        raise bad_request("unknown sort; one of: " + ", ".join(kind.SORTS))
    return f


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


def group_json(row):
    return {key: jsonable(value) for key, value in row.items() if key != "key"}


def note_json(row):
    return {key: jsonable(row[key]) for key in ("id", "group_id", "author", "created_at", "body")}


def bad_request(message):
    return HTTPException(400, message)


async def read_json(request):
    """The request's JSON object (Content-Type application/json, at most MAX_BODY bytes)."""
    try:
        body = await read_body(request, "application/json", MAX_BODY)
    except HTTPException as e:
        if e.status_code == 400:
            raise bad_request("send a JSON object with Content-Type: application/json") from None
        raise
    try:
        value = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):  # nested too deep: no request of ours
        raise bad_request("the body is no JSON") from None
    if not isinstance(value, dict):
        raise bad_request("send a JSON object")
    return value


def text_field(value, name, limit=200):
    if value is None:
        return None
    if not isinstance(value, str) or len(value) > limit:
        raise bad_request(f"{name} must be a text of at most {limit} characters")
    return value


def error(status, message=None):
    return JSONResponse({"error": message or MESSAGES.get(status, "error")}, status_code=status)


def api_error_page(pages_error_page):
    """The answer to an error the router raises (a path or method it has not):
    JSON under /api/, the pages' own elsewhere."""
    async def answer(request, exc):
        if request.url.path.startswith("/api/"):
            answer = error(getattr(exc, "status_code", 500))
            answer.headers.update(getattr(exc, "headers", None) or {})
            return answer
        return await pages_error_page(request, exc)
    return answer


class Api:
    def __init__(self, db, retention):
        self.db = db
        self.retention = retention
        self.groups = Groups(db)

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
                told = e.detail if e.detail != http.HTTPStatus(e.status_code).phrase else None
                return error(e.status_code, told)
        return endpoint

    async def reports(self, request):
        """Reports as the list page lists them (its filters and orders), a page
        at a time: `next` is the `after` of the following page, or null."""
        params = request.query_params
        f = list_filters(search.ReportFilters, params)
        for name in ("since", "until"):
            if params.get(name) and search.day(params[name]) is None:
                raise bad_request(f"{name} must be a day as YYYY-MM-DD")
        after = params.get("after") or None
        if after is not None:
            if not after.isdigit() or len(after) > 18:
                raise bad_request("bad cursor: give the `next` of the page before, with the same sort")
            after = int(after)
        per_page = page_number(params, "per_page", 50, MAX_PER_PAGE)
        rows, next_id = await run_in_threadpool(search.list_reports, self.db.engine, f, after, per_page)
        return JSONResponse({"reports": [report_json(r) for r in rows], "next": next_id})

    async def reports_csv(self, request):
        return csv_response(self.db, request)

    async def report(self, request):
        report = await run_in_threadpool(self.db.report, row_id(request.path_params["report_id"]))
        if report is None:
            return error(404)
        return JSONResponse(report_json(report))

    async def delete_report(self, request):
        require_manager(request)
        deleted = await run_in_threadpool(self.retention.delete_report, row_id(request.path_params["report_id"]),
                                          request.state.session["account_id"])
        return Response(status_code=204) if deleted else error(404)

    async def group_list(self, request):
        """Groups as the groups page lists them (its filters and orders), a page
        at a time: `next` is the `after` of the following page, or null."""
        params = request.query_params
        f = list_filters(search.GroupFilters, params)
        after = params.get("after") or None
        if after is not None and (len(after) > 100 or search.decode_cursor(after, f.sort) is None):
            raise bad_request("bad cursor: give the `next` of the page before, with the same sort")
        per_page = page_number(params, "per_page", 50, MAX_PER_PAGE)
        rows, next_cursor = await run_in_threadpool(search.list_groups, self.db.engine, f, after, per_page)
        return JSONResponse({"groups": [group_json(r) for r in rows], "next": next_cursor})

    async def load_group(self, request):
        return await load_group(self.groups, request)

    async def group(self, request):
        group = await self.load_group(request)
        details = await run_in_threadpool(self.groups.details, group["id"])
        answer = group_json(group)
        answer["versions"] = dict(details["versions"])
        answer["winvers"] = dict(details["winvers"])
        return JSONResponse(answer)

    async def change_group(self, request):
        """Status and owner of one group ("" owner: none); what is left out stays."""
        require_manager(request)
        group = await self.load_group(request)
        change = await read_json(request)
        unknown = sorted(set(change) - {"status", "owner"})
        if unknown:
            raise bad_request(f"unknown field {unknown[0]}; a group's status and owner can be changed")
        status, owner = text_field(change.get("status"), "status"), text_field(change.get("owner"), "owner")
        if status is not None and status not in STATUSES:
            raise bad_request("unknown status; one of: " + ", ".join(STATUSES))
        if group["merged_into"] is not None:
            return error(409, f"the group was merged into group {group['merged_into']}")
        try:
            await run_in_threadpool(self.groups.triage, request.state.session["account"], [group["id"]], status,
                                    owner)
        except Conflict as e:
            raise bad_request(str(e)) from None
        return JSONResponse(group_json(await self.load_group(request)))

    async def notes(self, request):
        group = await self.load_group(request)
        notes = await run_in_threadpool(self.groups.notes, group["id"])
        return JSONResponse({"notes": [note_json(n) for n in notes]})

    async def add_note(self, request):
        require_manager(request)
        group = await self.load_group(request)
        body = (await read_json(request)).get("body")
        if not isinstance(body, str):
            raise bad_request("a note needs its text as \"body\"")
        note = await run_in_threadpool(self.groups.add_note, request.state.session["account"], group["id"],
                                       note_text(body))
        return JSONResponse(note_json(note), status_code=201)

    def routes(self):
        a = self.authenticated
        return [
            Route("/api/v1/reports", a(self.reports), methods=["GET"]),
            Route("/api/v1/reports.csv", a(self.reports_csv), methods=["GET"]),
            Route("/api/v1/reports/{report_id}", a(self.report), methods=["GET"]),
            Route("/api/v1/reports/{report_id}", a(self.delete_report), methods=["DELETE"]),
            Route("/api/v1/groups", a(self.group_list), methods=["GET"]),
            Route("/api/v1/groups/{group_id}", a(self.group), methods=["GET"]),
            Route("/api/v1/groups/{group_id}", a(self.change_group), methods=["PATCH"]),
            Route("/api/v1/groups/{group_id}/notes", a(self.notes), methods=["GET"]),
            Route("/api/v1/groups/{group_id}/notes", a(self.add_note), methods=["POST"]),
        ]
