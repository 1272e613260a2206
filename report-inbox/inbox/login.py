"""The login of the support team's pages: the login form with its CSRF cookie,
sessions kept in the database and carried by an HttpOnly cookie, logout, and
the guard that sends a visitor without a session to the login."""
import datetime
import hmac
import secrets
import urllib.parse

from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.responses import RedirectResponse

from .passwords import DUMMY, verify_password
from .ratelimit import RateLimiter
from .web import read_form, render

SESSION_COOKIE = "inbox_session"
LOGIN_CSRF_COOKIE = "inbox_login"


class Login:
    def __init__(self, settings, db):
        self.settings = settings
        self.db = db
        self.limiter = RateLimiter(10, 60.0)

    def set_cookie(self, response, name, value, max_age, samesite="lax"):
        response.set_cookie(name, value, max_age=max_age, path="/", httponly=True, samesite=samesite,
                            secure=self.settings.secure_cookies)

    async def current_session(self, request):
        token = request.cookies.get(SESSION_COOKIE)
        if not token or len(token) > 100:
            return None
        return await run_in_threadpool(self.db.session, token)

    def required(self, handler):
        """The page `handler` for visitors with a live session (in
        request.state.session); the others are sent to the login."""
        async def page(request):
            session = await self.current_session(request)
            if session is None:
                target = request.url.path + ("?" + request.url.query if request.url.query else "")
                return RedirectResponse("/login?" + urllib.parse.urlencode({"next": target}), status_code=303)
            request.state.session = session
            return await handler(request)
        return page

    async def login_page(self, request, error=None, status=200):
        token = secrets.token_urlsafe(32)
        response = render("login.html", request, status=status, csrf=token, error=error,
                          next=_local_target(request.query_params.get("next")))
        self.set_cookie(response, LOGIN_CSRF_COOKIE, token, max_age=3600, samesite="strict")
        return response

    async def login(self, request):
        form = await read_form(request)
        cookie = request.cookies.get(LOGIN_CSRF_COOKIE, "")
        if not cookie or not hmac.compare_digest(cookie, form.get("csrf", "")):
            return await self.login_page(request, "The form has expired; please try again.", status=400)
        address = request.client.host if request.client else "unknown"
        if not self.limiter.allow(address):
            return await self.login_page(request, "Too many attempts; wait a minute.", status=429)
        name, password = form.get("name", "")[:200], form.get("password", "")[:1000]
        account = await run_in_threadpool(self.db.account, name)
        stored = account["password_hash"] if account else DUMMY
        good = await run_in_threadpool(verify_password, password, stored)
        if not account or not good or account["disabled"]:
            return await self.login_page(request, "Wrong name or password.", status=401)
        lifetime = datetime.timedelta(hours=self.settings.session_hours)
        token = await run_in_threadpool(self.db.new_session, account["id"], lifetime)
        response = RedirectResponse(_local_target(form.get("next")), status_code=303)
        self.set_cookie(response, SESSION_COOKIE, token, max_age=int(lifetime.total_seconds()))
        response.delete_cookie(LOGIN_CSRF_COOKIE, path="/")
        return response

    async def logout(self, request):
        session = await self.current_session(request)
        form = await read_form(request)
        if session is None or not hmac.compare_digest(session["csrf"], form.get("csrf", "")):
            raise HTTPException(403)
        await run_in_threadpool(self.db.end_session, request.cookies[SESSION_COOKIE])
        response = RedirectResponse("/login", status_code=303)
        response.delete_cookie(SESSION_COOKIE, path="/")
        return response


async def checked_form(request):
    """The url-encoded form of a page's POST, once its CSRF token matches the
    session's (403 otherwise)."""
    form = await read_form(request)
    session = getattr(request.state, "session", None)
    if not session or not session.get("csrf") or not hmac.compare_digest(session["csrf"], form.get("csrf", "")):
        raise HTTPException(403)
    return form


def _local_target(value):
    """A redirect target that stays on this site."""
    if not value or not value.startswith("/") or value.startswith("//") or "\\" in value:
        return "/"
    return value
