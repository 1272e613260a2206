"""Groups through the token API over loopback, on SQLite and PostgreSQL: listed
with the groups page's filters and paged by key, read, triaged and annotated
with a manager's token (each change in the audit trail under the token's
account, as the pages' changes are), read only with a viewer's; bad input is a
4xx JSON error."""
import csv
import datetime
import io
import json
import re
import urllib.error
import urllib.parse
import urllib.request

import pytest
import sqlalchemy as sa

from inbox.export import FIELDS
from inbox.queries import Database
from test_workbench import REPORTS, SAVE_ERROR, grouped_inbox, report
from workbench import api, call


def tokens(inbox):
    """A manager's and a viewer's token, made as the tokens page makes them."""
    db = Database(inbox.database or "sqlite:///" + inbox.data + "/inbox.db")
    try:
        return {name: db.new_api_token(db.account(name)["id"], "script") for name in ("lead", "val")}
    finally:
        db.dispose()


def send_json(inbox, method, path, token, value=None, raw=None, content_type="application/json"):
    data = raw if raw is not None else json.dumps(value).encode()
    req = urllib.request.Request(inbox.pages + path, data=data, method=method, headers={
        "Authorization": "Bearer " + token, "Content-Type": content_type})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def audit(inbox):
    engine = inbox.engine()
    try:
        with engine.connect() as conn:
            return [tuple(r) for r in conn.execute(sa.text("SELECT account, action, group_id, detail FROM audit "
                                                           "WHERE action IN ('triage', 'note') ORDER BY id"))]
    finally:
        engine.dispose()


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def grouped(request, tmp_path_factory):
    again = report("Saving failed again", client=SAVE_ERROR.format(path="E:\\b.kv", addr=0x402000, code=5))
    with grouped_inbox(request, tmp_path_factory.mktemp("apigroups"), REPORTS + [again],  # the first group: 3
                       (("lead", "manager"), ("val", "viewer"))) as inbox:
        yield inbox, tokens(inbox)


def test_groups_are_listed_paged_read_and_triaged_through_the_api(grouped):
    inbox, t = grouped
    assert audit(inbox) == []
    status, answer = api(inbox, "GET", "/api/v1/groups?sort=count", t["val"])
    assert status == 200 and answer["next"] is None
    groups = answer["groups"]
    assert [g["report_count"] for g in groups] == [3, 1, 1, 1]
    saving = groups[0]["id"]
    assert "cannot save" in groups[0]["signature"] and groups[0]["last_seen"].endswith("Z")
    # Paged by key: every group once, page after page, as on the groups page.
    seen, after = [], ""
    for _ in range(5):
        status, answer = api(inbox, "GET", f"/api/v1/groups?per_page=1{after}", t["val"])
        seen += [g["id"] for g in answer["groups"]]
        if answer["next"] is None:
            break
        after = "&after=" + urllib.request.quote(answer["next"])
    assert sorted(seen) == sorted(g["id"] for g in groups) and len(seen) == 4
    status, answer = api(inbox, "GET", "/api/v1/groups?version=5.4.3.211", t["val"])
    assert [g["id"] for g in answer["groups"]] == [saving]
    status, answer = api(inbox, "GET", "/api/v1/groups?search=memory", t["val"])
    assert len(answer["groups"]) == 1 and "FATAL" in answer["groups"][0]["signature"]

    status, group = api(inbox, "GET", f"/api/v1/groups/{saving}", t["val"])
    assert status == 200 and group["versions"] == {"5.4.3.210": 2, "5.4.3.211": 1} and group["status"] == "new"

    # A viewer reads; a change needs a manager.
    assert send_json(inbox, "PATCH", f"/api/v1/groups/{saving}", t["val"], {"status": "ignored"}) == (
        403, {"error": "this needs a manager's token"})
    assert send_json(inbox, "POST", f"/api/v1/groups/{saving}/notes", t["val"], {"body": "x"})[0] == 403
    status, group = send_json(inbox, "PATCH", f"/api/v1/groups/{saving}", t["lead"],
                              {"status": "in progress", "owner": "val"})
    assert status == 200 and (group["status"], group["owner"]) == ("in progress", "val")
    status, note = send_json(inbox, "POST", f"/api/v1/groups/{saving}/notes", t["lead"],
                             {"body": "  <b>seen</b> on the file server  "})
    assert status == 201 and (note["author"], note["body"]) == ("lead", "<b>seen</b> on the file server")
    status, answer = api(inbox, "GET", f"/api/v1/groups/{saving}/notes", t["val"])
    assert [(n["id"], n["author"], n["body"]) for n in answer["notes"]] == [
        (note["id"], "lead", "<b>seen</b> on the file server")]
    status, answer = api(inbox, "GET", "/api/v1/groups?status=in+progress&owner=val", t["val"])
    assert [g["id"] for g in answer["groups"]] == [saving]
    # The same changes as the pages make, in the same trail.
    assert send_json(inbox, "PATCH", f"/api/v1/groups/{saving}", t["lead"], {"owner": ""})[1]["owner"] is None
    assert audit(inbox) == [("lead", "triage", saving, "status: new -> in progress; owner: - -> val"),
                            ("lead", "note", saving, "note added (30 characters)"),
                            ("lead", "triage", saving, "owner: val -> -")]


@pytest.mark.parametrize("method, path, value, status, error", [
    ("GET", "/api/v1/groups?status=done", None, 400, "unknown status; one of: new, in progress, resolved, ignored"),
    ("GET", "/api/v1/groups?sort=size", None, 400, "unknown sort; one of: last seen, count, first seen"),
    ("GET", "/api/v1/groups?after=garbage", None, 400,
     "bad cursor: give the `next` of the page before, with the same sort"),
    ("GET", "/api/v1/groups?sort=count&after=2026-01-01T00:00:00~3", None, 400,
     "bad cursor: give the `next` of the page before, with the same sort"),
    ("GET", "/api/v1/groups/x", None, 404, "not found"),
    ("GET", "/api/v1/groups/99999999999999999999", None, 404, "not found"),
    ("GET", "/api/v1/groups/4294967296/notes", None, 404, "not found"),
    ("GET", "/api/v1/groups/999", None, 404, "not found"),
    ("GET", "/api/v1/reports/99999999999999999999", None, 404, "not found"),
    ("PATCH", "/api/v1/groups/1", {"status": "done"}, 400,
     "unknown status; one of: new, in progress, resolved, ignored"),
    ("PATCH", "/api/v1/groups/1", {"owner": "nobody-of-ours"}, 400, "unknown owner: an owner is an account's name"),
    ("PATCH", "/api/v1/groups/1", {"owner": 7}, 400, "owner must be a text of at most 200 characters"),
    ("PATCH", "/api/v1/groups/1", {"ticket": "x"}, 400,
     "unknown field ticket; a group's status and owner can be changed"),
    ("PATCH", "/api/v1/groups/1", ["status"], 400, "send a JSON object"),
    ("PATCH", "/api/v1/groups/1", b"{status", 400, "the body is no JSON"),
    ("PATCH", "/api/v1/groups/1", b"[" * 16000, 400, "the body is no JSON"),
    ("PATCH", "/api/v1/groups/1", b"\xff{}", 400, "the body is no JSON"),
    ("PATCH", "/api/v1/groups/999", {"status": "new"}, 404, "not found"),
    ("POST", "/api/v1/groups/1/notes", {}, 400, 'a note needs its text as "body"'),
    ("POST", "/api/v1/groups/1/notes", {"body": " \n "}, 400, "a note needs some text"),
    ("POST", "/api/v1/groups/1/notes", {"body": "x" * 8001}, 400, "a note holds at most 8000 characters"),
    ("POST", "/api/v1/groups/1/notes", {"body": "x" * 20000}, 413, "the request's body is larger than 16384 bytes"),
])
def test_bad_input_is_a_clear_client_error(grouped, method, path, value, status, error):
    inbox, t = grouped
    before = audit(inbox)
    if method == "GET":
        assert api(inbox, method, path, t["lead"]) == (status, {"error": error})
    else:
        raw = value if isinstance(value, bytes) else None
        assert send_json(inbox, method, path, t["lead"], value, raw=raw) == (status, {"error": error})
    assert audit(inbox) == before


def test_a_change_must_be_sent_as_json(grouped):
    inbox, t = grouped
    assert send_json(inbox, "PATCH", "/api/v1/groups/1", t["lead"], raw=b"status=new",
                     content_type="application/x-www-form-urlencoded") == (
        400, {"error": "send a JSON object with Content-Type: application/json"})


def session_cookie(inbox, name):
    db = Database(inbox.database or "sqlite:///" + inbox.data + "/inbox.db")
    try:
        return db.new_session(db.account(name)["id"], datetime.timedelta(hours=1))
    finally:
        db.dispose()


def test_the_csv_export_holds_exactly_what_the_filtered_list_shows(grouped):
    inbox, t = grouped
    blurry = [g["id"] for g in api(inbox, "GET", "/api/v1/groups?search=blurry", t["val"])[1]["groups"]]
    assert send_json(inbox, "PATCH", f"/api/v1/groups/{blurry[0]}", t["lead"],
                     {"status": "ignored", "owner": "lead"})[0] == 200
    winver = inbox.rows()[1]["winver"]
    today = datetime.datetime.utcnow().date()
    cookie = session_cookie(inbox, "val")
    queries = {
        "": [6, 5, 4, 3, 2, 1],
        "status=ignored": [4],
        "owner=lead": [4],
        "version=5.4.3.211": [2],
        "winver=" + urllib.parse.quote(winver): [2],
        "user=%3Cb%3EEve%3C%2Fb%3E": [5],
        f"since={today}&until={today}": [6, 5, 4, 3, 2, 1],
        f"since={today + datetime.timedelta(days=1)}": [],
        f"until={today - datetime.timedelta(days=1)}": [],
        "search=save": [6, 2, 1],
        "search=save&sort=oldest": [1, 2, 6],
        "search=save&version=5.4.3.210&status=in+progress": [6, 1],
        "sort=oldest&status=new": [3, 5],
    }
    for query, expected in queries.items():
        status, _, page = call(inbox, "GET", "/?per=200&" + query, cookie=cookie)
        assert status == 200
        shown = [int(i) for i in re.findall(r'<td><a href="/reports/(\d+)">', page.decode())]
        assert shown == expected, query
        for path, who in (("/export.csv?", {"cookie": cookie}), ("/api/v1/reports.csv?", {"token": t["val"]})):
            status, headers, data = call(inbox, "GET", path + query, **who)
            assert status == 200 and headers["Content-Type"].startswith("text/csv")
            rows = list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))
            assert rows[0] == list(FIELDS)
            assert [int(r[0]) for r in rows[1:]] == expected, (path, query)
    status, _, data = call(inbox, "GET", "/export.csv?owner=lead", cookie=cookie)
    [row] = list(csv.DictReader(io.StringIO(data.decode("utf-8"), newline="")))
    assert (row["status"], row["owner"], row["group_id"]) == ("ignored", "lead", str(blurry[0]))
