"""The pages of accounts: managers list, add, disable, enable and delete the
team's accounts; everyone keeps their own API tokens and notification
choices. Every change is a POST with the session's CSRF token."""
import re
import urllib.parse

from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.responses import RedirectResponse

from .login import checked_form
from .passwords import hash_password
from .roles import ROLES, require_manager
from .web import render

MIN_PASSWORD = 10
CHOICES = ("notify_new_group", "notify_regression", "notify_digest")
EMAIL = re.compile(r"[^@\s]{1,64}@[^@\s]{1,190}")
WEBHOOK = re.compile(r"https?://[^\s]{3,2000}")


def path_id(request, name):
    try:
        return int(request.path_params[name])
    except ValueError:
        raise HTTPException(404) from None


def back(path, **message):
    return RedirectResponse(path + ("?" + urllib.parse.urlencode(message) if message else ""), status_code=303)


def notice(request):
    """The outcome of the last change, carried in the redirect's query (only
    known keys, shown escaped)."""
    return {k: request.query_params.get(k, "")[:200] for k in ("done", "error")}


class AccountPages:
    def __init__(self, db, notifier=None):
        self.db = db
        self.notifier = notifier

    async def accounts(self, request):
        require_manager(request)
        rows = await run_in_threadpool(self.db.list_accounts)
        return render("accounts.html", request, accounts=rows, roles=ROLES, **notice(request))

    async def add(self, request):
        require_manager(request)
        form = await checked_form(request)
        name, password, role = form.get("name", "").strip(), form.get("password", ""), form.get("role", "")
        if not name or len(name) > 200 or role not in ROLES:
            return back("/accounts", error="Give a name (up to 200 characters) and a role.")
        if len(password) < MIN_PASSWORD or len(password) > 1000:
            return back("/accounts", error=f"A password needs at least {MIN_PASSWORD} characters.")
        created = await run_in_threadpool(self.db.add_account, name, await run_in_threadpool(hash_password, password),
                                          role)
        if not created:
            return back("/accounts", error="That name is taken.")
        return back("/accounts", done=f"Account {name} added.")

    async def change(self, request):
        require_manager(request)
        await checked_form(request)
        account_id = path_id(request, "account_id")
        action = request.path_params["action"]
        changes = {"disable": {"disabled": True}, "enable": {"disabled": False}, "delete": {"delete": True}}
        if action not in changes:
            raise HTTPException(404)
        error = await run_in_threadpool(self.db.change_account, account_id, request.state.session["account_id"],
                                        **changes[action])
        if error:
            return back("/accounts", error=error)
        return back("/accounts", done={"disable": "Account disabled.", "enable": "Account enabled.",
                                       "delete": "Account deleted."}[action])

    # API tokens, each account its own

    async def tokens(self, request, created=None):
        rows = await run_in_threadpool(self.db.api_tokens, request.state.session["account_id"])
        return render("tokens.html", request, tokens=rows, created=created, **notice(request))

    async def new_token(self, request):
        form = await checked_form(request)
        name = form.get("name", "").strip()[:100] or "token"
        token = await run_in_threadpool(self.db.new_api_token, request.state.session["account_id"], name)
        return await self.tokens(request, created=token)  # shown this once; only its hash is kept

    async def revoke_token(self, request):
        await checked_form(request)
        token_id = path_id(request, "token_id")
        await run_in_threadpool(self.db.revoke_api_token, request.state.session["account_id"], token_id)
        return back("/tokens", done="Token revoked.")

    # Notification choices, each account its own

    async def settings(self, request):
        choices = await run_in_threadpool(self.db.notification_choices, request.state.session["account_id"])
        return render("settings.html", request, choices=choices, **notice(request))

    async def save_settings(self, request):
        form = await checked_form(request)
        address = form.get("email", "").strip()
        webhook = form.get("webhook", "").strip()
        if address and not EMAIL.fullmatch(address):
            return back("/settings", error="That is not an e-mail address.")
        if webhook and not WEBHOOK.fullmatch(webhook):
            return back("/settings", error="A webhook is an http:// or https:// address.")
        values = {name: form.get(name) == "on" for name in CHOICES}
        values["email"] = address or None
        if form.get("remove_webhook") == "on":
            values["webhook_url"] = ""
        elif webhook:
            values["webhook_url"] = webhook
        await run_in_threadpool(self.db.set_notification_choices, request.state.session["account_id"], **values)
        return back("/settings", done="Saved.")
