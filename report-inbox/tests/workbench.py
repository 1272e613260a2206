"""Helpers of the tests of the team's workbench: reports uploaded over
loopback, plain HTTP calls with a session cookie or an API token, and logging
in with the browser."""
import json
import urllib.error
import urllib.parse
import urllib.request

from selenium.webdriver.common.by import By

from browser import click_and_wait, log_in
from test_upload import request, send
from uploads import body, feed_zip

PASSWORD = "correct horse battery"


def upload(inbox, description="It froze", name="Ann", email="ann@example.com", version="5.4.3.210", payload=None):
    """Posts one report as the tool does; asserts it was stored."""
    if payload is None:
        payload = feed_zip(description=description, name=name, email=email)
    data = body(payload, user=name.encode(), version=version.encode(), usertext=description.encode())
    assert send(inbox, request(data)) == 200


def call(inbox, method, path, cookie=None, token=None, form=None):
    """(status, headers, body bytes) of one request to the pages' listener."""
    headers = {}
    data = None
    if cookie:
        headers["Cookie"] = "inbox_session=" + cookie
    if token:
        headers["Authorization"] = "Bearer " + token
    if form is not None:
        data = urllib.parse.urlencode(form).encode()
        headers["Content-Type"] = "application/x-www-form-urlencoded"

    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args):
            return None

    opener = urllib.request.build_opener(NoRedirect)
    try:
        with opener.open(urllib.request.Request(inbox.pages + path, data=data, headers=headers, method=method),
                         timeout=30) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def api(inbox, method, path, token):
    status, _, data = call(inbox, method, path, token=token)
    return status, (json.loads(data) if data else None)


def session_of(driver, inbox, name, password=PASSWORD):
    """Logs `name` in with the browser (cookies of earlier logins dropped);
    returns the session cookie's value."""
    driver.delete_all_cookies()
    log_in(driver, inbox.pages, name, password)
    cookie = driver.get_cookie("inbox_session")
    assert cookie, driver.page_source
    return cookie["value"]


def press(driver, css):
    click_and_wait(driver, driver.find_element(By.CSS_SELECTOR, css))


def texts(driver, css):
    return [e.text for e in driver.find_elements(By.CSS_SELECTOR, css)]
