"""The support team's workbench pages: the groups with their triage (status,
owner, notes, ticket, merge, bulk changes), the trends' charts and the audit
trail. Every change is a POST form with the session's CSRF token, made by
whoever `require_manager` lets through."""
import hmac
import urllib.parse

from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.responses import RedirectResponse, Response

from . import charts, search, windows
from .groups import STATUSES, Conflict, Groups
from .roles import require_manager
from .web import read_form, read_form_pairs, render, row_id

MAX_NOTE = 8000
MAX_TICKET = 500
PER_PAGE = 50


async def checked_form(request):
    """The posted form of a triage action, after the role and the CSRF token were checked."""
    require_manager(request)
    form = await read_form(request)
    if not hmac.compare_digest(request.state.session["csrf"], form.get("csrf", "")):
        raise HTTPException(403)
    return form


def _int(text):
    return row_id(text, 400)


def _count(text):
    return int(text) if text and text.isdigit() and len(text) < 6 else None


def _ticket(text):
    """A ticket link: an http(s) address, or nothing."""
    text = text.strip()[:MAX_TICKET]
    if text and not (text.lower().startswith("https://") or text.lower().startswith("http://")):
        raise HTTPException(400)
    return text


def note_text(text):
    """A note's text as kept: without outer space, neither empty nor longer than MAX_NOTE."""
    body = text.strip()
    if not body:
        raise HTTPException(400, "a note needs some text")
    if len(body) > MAX_NOTE:
        raise HTTPException(400, f"a note holds at most {MAX_NOTE} characters")
    return body


def back(path, **params):
    params = {k: v for k, v in params.items() if v}
    return RedirectResponse(path + ("?" + urllib.parse.urlencode(params) if params else ""), status_code=303)


async def load_group(groups, request):
    """The group the path names (404 when there is none)."""
    group = await run_in_threadpool(groups.group, row_id(request.path_params["group_id"]))
    if group is None:
        raise HTTPException(404)
    return group


class GroupPages:
    def __init__(self, db):
        self.db = db
        self.groups = Groups(db)

    async def list(self, request):
        f = search.GroupFilters.from_query(request.query_params)
        after = request.query_params.get("after", "")[:100] or None
        rows, next_cursor = await run_in_threadpool(search.list_groups, self.db.engine, f, after, PER_PAGE)
        owners = await run_in_threadpool(self.groups.owners)
        versions = await run_in_threadpool(self.db.distinct_values, "version")
        params = f.params()
        return render("groups.html", request, groups=rows, filters=f, statuses=STATUSES, owners=owners,
                      versions=versions, sorts=list(search.GROUP_SORTS),
                      changed=_count(request.query_params.get("changed")),
                      first="/groups?" + urllib.parse.urlencode(params) if after else None,
                      next="/groups?" + urllib.parse.urlencode({**params, "after": next_cursor})
                      if next_cursor else None)

    async def load(self, request):
        return await load_group(self.groups, request)

    async def page(self, request):
        group = await self.load(request)
        if group["merged_into"] is not None:
            return RedirectResponse(f"/groups/{group['merged_into']}", status_code=303)
        details = await run_in_threadpool(self.groups.details, group["id"])
        f = search.ReportFilters(group=str(group["id"]))
        after = request.query_params.get("after", "")
        rows, next_id = await run_in_threadpool(search.list_reports, self.db.engine, f,
                                                int(after) if after.isdigit() else None, PER_PAGE)
        owners = await run_in_threadpool(self.groups.owners)
        winvers = {}
        for winver, count in details["winvers"]:
            name = windows.name(winver)
            winvers[name] = winvers.get(name, 0) + count
        return render("group.html", request, group=group, details=details, reports=rows, owners=owners,
                      statuses=STATUSES, winvers=sorted(winvers.items(), key=lambda p: -p[1]),
                      next=f"/groups/{group['id']}?after={next_id}" if next_id else None)

    async def triage(self, request):
        form = await checked_form(request)
        group = await self.load(request)
        status = form.get("status") or None
        try:
            await run_in_threadpool(self.groups.triage, request.state.session["account"], [group["id"]], status,
                                    form.get("owner", "")[:200], _ticket(form.get("ticket", "")),
                                    form.get("resolved_in", "").strip()[:100] or None)
        except Conflict:
            raise HTTPException(400) from None
        return back(f"/groups/{group['id']}")

    async def note(self, request):
        form = await checked_form(request)
        group = await self.load(request)
        body = note_text(form.get("body", ""))
        await run_in_threadpool(self.groups.add_note, request.state.session["account"], group["id"], body)
        return back(f"/groups/{group['id']}")

    async def merge(self, request):
        form = await checked_form(request)
        group = await self.load(request)
        target = _int(form.get("into", "").strip().lstrip("#"))
        try:
            await run_in_threadpool(self.groups.merge, request.state.session["account"], group["id"], target)
        except Conflict:
            raise HTTPException(400) from None
        return back(f"/groups/{target}")

    async def move(self, request):
        form = await checked_form(request)
        report_id = _int(request.path_params["report_id"])
        target = _int(form.get("group", "").strip().lstrip("#"))
        try:
            await run_in_threadpool(self.groups.move, request.state.session["account"], report_id, target)
        except Conflict:
            raise HTTPException(400) from None
        return back(f"/reports/{report_id}")

    async def bulk(self, request):
        """Status or owner of the groups ticked on the list."""
        require_manager(request)
        pairs = await read_form_pairs(request, PER_PAGE + 10)
        form = dict(pairs)
        if not hmac.compare_digest(request.state.session["csrf"], form.get("csrf", "")):
            raise HTTPException(403)
        ids = [_int(v) for k, v in pairs if k == "group"][:PER_PAGE]
        status = form.get("status") or None
        owner = form.get("owner")
        owner = None if owner in (None, "(unchanged)") else owner[:200]
        if ids and (status or owner is not None):
            try:
                await run_in_threadpool(self.groups.triage, request.state.session["account"], ids, status, owner)
            except Conflict:
                raise HTTPException(400) from None
        return back("/groups", changed=str(len(ids)))

    async def trends(self, request):
        return render("trends.html", request, days=charts.DAYS)

    async def chart(self, request):
        by = request.path_params["by"]
        if by not in ("version", "windows"):
            raise HTTPException(404)
        group = request.query_params.get("group", "")
        png = await run_in_threadpool(charts.chart, self.db.engine, by, int(group) if group.isdigit() else None)
        return Response(png, media_type="image/png")

    async def audit(self, request):
        rows = await run_in_threadpool(self.groups.recent_audit)
        return render("audit.html", request, entries=rows)
