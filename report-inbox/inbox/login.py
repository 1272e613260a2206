"""The login of the support team's pages: the login form with its CSRF cookie,
sessions kept in the database and carried by an HttpOnly cookie, logout, and
the guard that sends a visitor without a session to the login."""
import datetime
import hashlib
import hmac
import math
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
# A browser that has logged in to an account carries this cookie, so that it is
# not held back by the attempts of others at that account or from its address
# (a proxy's, or a shared one): someone guessing passwords cannot lock the team
# out. Its value is a random number and an HMAC of it keyed by the account's
# password hash, so a new password ends the account's devices too.
DEVICE_COOKIE = "inbox_device"
ATTEMPTS, ATTEMPTS_WINDOW = 10, 60.0  # login attempts per window (seconds)
DEVICE_DAYS = 180


class Login:
    def __init__(self, settings, db):
        self.settings = settings
        self.db = db
        # Attempts a minute: from one address, and at one account, by browsers
        # that have not logged in to that account before; and by each browser
        # that has (it carries a device cookie).
        self.by_address = RateLimiter(ATTEMPTS, ATTEMPTS_WINDOW)
        self.by_account = RateLimiter(ATTEMPTS, ATTEMPTS_WINDOW)
        self.by_device = RateLimiter(ATTEMPTS, ATTEMPTS_WINDOW)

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
        name, password = form.get("name", "")[:200], form.get("password", "")[:1000]
        account = await run_in_threadpool(self.db.account, name)
        device = _device(request.cookies.get(DEVICE_COOKIE, ""), account)
        if device is not None:
            allowed = self.by_device.allow(device)
        else:
            allowed = self.by_address.allow(address) and self.by_account.allow(name)
        if not allowed:
            response = await self.login_page(request, "Too many attempts; wait a few seconds.", status=429)
            response.headers["Retry-After"] = str(math.ceil(ATTEMPTS_WINDOW / ATTEMPTS))  # one more by then
            return response
        stored = account["password_hash"] if account else DUMMY
        good = await run_in_threadpool(verify_password, password, stored)
        if not account or not good or account["disabled"]:
            return await self.login_page(request, "Wrong name or password.", status=401)
        lifetime = datetime.timedelta(hours=self.settings.session_hours)
        token = await run_in_threadpool(self.db.new_session, account["id"], lifetime)
        response = RedirectResponse(_local_target(form.get("next")), status_code=303)
        self.set_cookie(response, SESSION_COOKIE, token, max_age=int(lifetime.total_seconds()))
        self.set_cookie(response, DEVICE_COOKIE, _new_device(account), max_age=DEVICE_DAYS * 86400,
                        samesite="strict")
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


def _device_mac(account, nonce):
    message = ("device\0" + account["name"] + "\0" + nonce).encode("utf-8")
    return hmac.new(account["password_hash"].encode("utf-8"), message, hashlib.sha256).hexdigest()


def _new_device(account):
    nonce = secrets.token_hex(16)
    return nonce + "." + _device_mac(account, nonce)


def _device(cookie, account):
    """The device number of a cookie made at a login to `account`, or None."""
    nonce, _, mac = cookie.partition(".")
    if account is None or len(nonce) != 32 or not hmac.compare_digest(mac, _device_mac(account, nonce)):
        return None
    return nonce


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
