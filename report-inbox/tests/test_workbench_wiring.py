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
from inbox.schema import notify_since, report_groups, report_texts, reports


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


def test_reports_are_grouped_in_one_batch_each_counted_once(stored, monkeypatch):
    """Another process groups report 2 between the batch's reading and its
    claim: the batch gives way, and each report is then grouped alone."""
    db, _, grouper, told = stored
    db.add_reports([row("printer stops printing", day=d, sha=str(d)) for d in (1, 2, 3)] + [row("it froze", sha="9")], 0)
    read = grouper._read

    def racing(report):
        if report.id == 2:
            with db.engine.begin() as conn:
                other = conn.execute(report_groups.insert().values(
                    key="0" * 64, kind="description", signature="elsewhere", status="new", regression=False,
                    report_count=1)).inserted_primary_key[0]
                conn.execute(reports.update().where(reports.c.id == 2).values(group_id=other))
        return read(report)

    monkeypatch.setattr(grouper, "_read", racing)
    assert grouper.group_pending() == 4
    assert {g["signature"]: g["report_count"] for g in group_rows(db)} == \
        {"printer stops printing": 2, "elsewhere": 1, "it froze": 1}
    with db.engine.connect() as conn:
        assert sorted(r for (r,) in conn.execute(sa.select(report_texts.c.report_id))) == [1, 3, 4]
    assert sorted(s["title"] for kind, s in told if kind == "new_group") == ["it froze", "printer stops printing"]


def test_a_report_that_cannot_be_grouped_holds_up_only_itself(stored, monkeypatch):
    db, _, grouper, _ = stored
    db.add_reports([row("crash on start", day=d, sha=str(d)) for d in (1, 2, 3)], 0)
    assign = grouper._assign

    def failing(conn, ready, events):
        if any(report.id == 2 for report, *_ in ready):
            raise sa.exc.DataError("INSERT", {}, ValueError("refused"))
        return assign(conn, ready, events)

    monkeypatch.setattr(grouper, "_assign", failing)
    assert grouper.group_pending() == 2
    assert grouper.failed == {2}
    [group] = group_rows(db)
    assert group["report_count"] == 2
    assert grouper.group_pending() == 0  # report 2 is passed over from then on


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


def test_counts_stay_true_when_another_process_changes_the_group_meanwhile(stored):
    """On PostgreSQL another process grouping into the same group, or deleting
    or moving its reports, commits while this one groups: the count written
    is the one after both, not one read before the other committed."""
    db, blobs, grouper, _ = stored
    if db.engine.dialect.name != "postgresql":
        pytest.skip("SQLite lets one writer at a time into the database")
    import threading
    db.add_reports([row("crash on start", day=1, sha="1")], 0)
    grouper.group_pending()
    [group] = group_rows(db)
    db.add_reports([row("crash on start", day=2, sha="2")], 0)
    other = db.engine.connect()
    try:
        with other.begin():
            # Another process, mid-way through grouping a report of its own
            # into the group, holds its row.
            other.execute(report_groups.update().where(report_groups.c.id == group["id"])
                          .values(report_count=report_groups.c.report_count))
            grouping = threading.Thread(target=grouper.group_pending)
            grouping.start()
            grouping.join(1.0)
            assert grouping.is_alive()  # waiting for that row
            other.execute(reports.insert().values(**row("crash on start", day=3, sha="3"), group_id=group["id"]))
            other.execute(report_groups.update().where(report_groups.c.id == group["id"])
                          .values(report_count=2, last_seen=datetime.datetime(2026, 1, 3)))
        grouping.join(30)
        assert not grouping.is_alive()
        [group] = group_rows(db)
        assert group["report_count"] == 3
        # A deletion's recount, the same, while a grouping holds the row.
        db.add_reports([row("crash on start", day=4, sha="4")], 0)
        with other.begin():
            other.execute(report_groups.update().where(report_groups.c.id == group["id"])
                          .values(report_count=report_groups.c.report_count))
            deleting = threading.Thread(target=Retention(db, blobs, grace=0).delete_report, args=(1,))
            deleting.start()
            deleting.join(1.0)
            assert deleting.is_alive()
            other.execute(reports.update().where(reports.c.id == 4).values(group_id=group["id"]))
            other.execute(report_groups.update().where(report_groups.c.id == group["id"])
                          .values(report_count=4, last_seen=datetime.datetime(2026, 1, 4)))
        deleting.join(30)
        [group] = group_rows(db)
        with db.engine.connect() as conn:
            assert group["report_count"] == 3 == conn.execute(
                sa.select(sa.func.count()).where(reports.c.group_id == group["id"])).scalar_one()
    finally:
        other.close()
