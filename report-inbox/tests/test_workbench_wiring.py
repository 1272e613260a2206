"""How groups meet the rest of the inbox, on SQLite and PostgreSQL: the team is
told of a new group and of a regression once, an identical upload sent again
makes no second group row, deleting reports keeps their groups' counts true,
and triage is for managers only."""
import asyncio
import datetime
import types

import pytest
import sqlalchemy as sa
from starlette.exceptions import HTTPException
from starlette.requests import Request

from inbox import group_pages, groups as groupslib
from inbox.blobs import BlobStore
from inbox.queries import Database, utcnow
from inbox.retention import Retention
from inbox.schema import notify_since, report_groups, report_texts


def row(description, version="1.0", day=1, sha="1"):
    return dict(received_at=datetime.datetime(2026, 1, day), client_address="127.0.0.1", user_name="Ann",
                version=version, description=description, filename="C:\\feed.zip", header_line=b"x",
                sha256=sha * 64, size=1, archive_problem=None, winver=None, entries=[], user_block={},
                versions=[], processes=[])


@pytest.fixture
def stored(backend, tmp_path, monkeypatch):
    db = Database(backend or f"sqlite:///{tmp_path}/inbox.db")
    db.migrate()
    with db.engine.begin() as conn:  # the rows below are of January 2026: notifications were in place by then
        conn.execute(notify_since.update().values(since=datetime.datetime(2025, 1, 1)))
    blobs = BlobStore(tmp_path)
    told = []
    monkeypatch.setattr(groupslib.notify, "group_event", lambda kind, summary: told.append((kind, summary)))
    yield db, blobs, groupslib.Grouper(db, blobs), told
    db.dispose()


def group_rows(db):
    with db.engine.connect() as conn:
        return [r._asdict() for r in conn.execute(sa.select(report_groups).order_by(report_groups.c.id))]


def test_a_new_group_and_a_regression_are_told_once(stored):
    db, _, grouper, told = stored
    db.add_reports([row("printer stops printing"), row("printer stops printing", day=2, sha="2")], 0)
    grouper.group_pending()
    [group] = group_rows(db)
    assert [(kind, s["id"], s["reports"], s["link"]) for kind, s in told] == \
        [("new_group", group["id"], 1, f"/groups/{group['id']}")]
    with db.engine.begin() as conn:
        conn.execute(report_groups.update().values(status="resolved", resolved_in="1.0"))
    db.add_reports([row("printer stops printing", day=3, sha="3")], 0)  # the same version: no regression
    grouper.group_pending()
    assert len(told) == 1
    db.add_reports([row("printer stops printing", version="1.1", day=4, sha="4")], 0)
    grouper.group_pending()
    assert [kind for kind, _ in told] == ["new_group", "regression"]
    assert told[1][1]["version"] == "1.1"


def test_an_identical_upload_sent_again_is_grouped_once(stored):
    db, _, grouper, told = stored
    again = dict(row("it froze"), received_at=utcnow())  # within the window
    assert db.add_reports([again], 86400) == [True]
    assert db.add_reports([dict(again, received_at=utcnow())], 86400) == [False]
    grouper.group_pending()
    [group] = group_rows(db)
    assert group["report_count"] == 1 and len(told) == 1


def test_deleting_reports_keeps_their_groups_counts(stored):
    db, blobs, grouper, _ = stored
    db.add_reports([row("crash on start", day=d, sha=str(d)) for d in (1, 2, 3)] + [row("other thing", sha="9")], 0)
    grouper.group_pending()
    retention = Retention(db, blobs, grace=0)
    assert retention.delete_report(3)  # the newest of the first group
    crash, other = group_rows(db)
    assert crash["report_count"] == 2 and crash["last_seen"] == datetime.datetime(2026, 1, 2)
    assert retention.delete_report(1) and retention.delete_report(2)
    crash, other = group_rows(db)
    assert (crash["report_count"], crash["first_seen"], crash["last_seen"]) == (0, None, None)
    assert other["report_count"] == 1
    with db.engine.connect() as conn:
        assert [r for (r,) in conn.execute(sa.select(report_texts.c.report_id))] == [4]
    assert groupslib.Groups(db).details(crash["id"])["screenshot"] is None


@pytest.mark.parametrize("role, allowed", [("viewer", False), ("manager", True)])
def test_triage_is_for_managers(role, allowed):
    async def receive():
        return {"type": "http.request", "body": b"csrf=t", "more_body": False}

    request = Request({"type": "http", "method": "POST", "path": "/groups/1/triage", "headers": [
        (b"content-type", b"application/x-www-form-urlencoded")], "app": types.SimpleNamespace(state=types.SimpleNamespace())}, receive)
    request.state.session = {"account": "someone", "role": role, "csrf": "t"}

    async def post():
        try:
            return await group_pages.checked_form(request)
        except HTTPException as e:
            return e.status_code

    answer = asyncio.run(post())
    assert (answer == {"csrf": "t"}) if allowed else answer == 403
