"""The pages that delete: one report (from its page), and everything of one
person, found by name or e-mail address, shown first and then deleted in one
action. Managers only; each deletion is a POST with the session's CSRF token."""
from starlette.concurrency import run_in_threadpool

from .account_pages import back, notice, path_id
from .login import checked_form
from .retention import person_condition
from .roles import require_manager
from .web import render


class DeletionPages:
    def __init__(self, retention):
        self.retention = retention

    async def delete_report(self, request):
        require_manager(request)
        await checked_form(request)
        report_id = path_id(request, "report_id")
        deleted = await run_in_threadpool(self.retention.delete_report, report_id,
                                          request.state.session["account_id"])
        return back("/", done=f"Report {report_id} deleted." if deleted else f"Report {report_id} was gone already.")

    async def person(self, request):
        require_manager(request)
        who = request.query_params.get("who", "").strip()[:200]
        count, rows = (0, [])
        if who:
            count, rows = await run_in_threadpool(self.retention.matching, person_condition(who))
        return render("privacy.html", request, who=who, count=count, reports=rows, **notice(request))

    async def delete_person(self, request):
        require_manager(request)
        form = await checked_form(request)
        who = form.get("who", "").strip()[:200]
        if not who:
            return back("/privacy", error="Give a name or an e-mail address.")
        count = await run_in_threadpool(self.retention.delete_person, who, request.state.session["account_id"])
        return back("/privacy", done=f"{count} reports deleted.")
