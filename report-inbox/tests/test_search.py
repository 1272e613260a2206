"""The lists' queries on both databases: full-text search by either way of
PostgreSQL's (few matches fetched first, many walked), and paging by key that
neither skips nor repeats a row, ties included."""
import datetime

import pytest

from inbox import schema, search
from inbox.engine import make_engine

DAY = datetime.datetime(2026, 3, 1)


@pytest.fixture
def engine(backend, tmp_path):
    url = backend or "sqlite:///" + str(tmp_path / "inbox.db")
    schema.migrate(url)
    engine = make_engine(url)
    groups = [{"key": f"{g:064x}", "kind": "description", "signature": f"problem {g}", "status": "new",
               "regression": False, "report_count": 3, "first_seen": DAY,
               "last_seen": DAY + datetime.timedelta(days=g // 4)}  # four groups share each day
              for g in range(12)]
    rows, texts = [], []
    for i in range(1, 61):
        rows.append({"received_at": DAY + datetime.timedelta(hours=i), "client_address": "192.0.2.1",
                     "user_name": "ann", "version": "5.4" if i % 2 else "5.5", "description": f"report {i}",
                     "filename": "feed.zip", "header_line": b"x", "sha256": f"{i:064x}", "size": 1,
                     "entries": [], "user_block": {}, "versions": [], "processes": [], "group_id": 1 + i % 12})
        texts.append({"report_id": i, "body": "common words here" + (" seldom" if i % 10 == 0 else "")})
    with engine.begin() as conn:
        conn.execute(schema.report_groups.insert(), groups)
        conn.execute(schema.reports.insert(), rows)
        conn.execute(schema.report_texts.insert(), texts)
    yield engine
    engine.dispose()


def every_page(fetch, per_page):
    seen, cursor = [], None
    while True:
        rows, cursor = fetch(cursor, per_page)
        seen += rows
        if cursor is None:
            return seen


@pytest.mark.parametrize("few", [1000, 1])  # PostgreSQL: the matches as a list, or walked
def test_search_finds_every_match_newest_first_in_pages(engine, monkeypatch, few):
    monkeypatch.setattr(search, "FEW_MATCHES", few)
    for words, expected in (("seldom", [60, 50, 40, 30, 20, 10]), ("common here", list(range(60, 0, -1))),
                            ("seldom absent", []), ("***", [])):
        f = search.ReportFilters(search=words)
        found = every_page(lambda after, n: search.list_reports(engine, f, after, n), 4)
        assert [r["id"] for r in found] == expected, words
    f = search.ReportFilters(search="seldom", version="5.5", sort="oldest")
    assert [r["id"] for r in search.list_reports(engine, f)[0]] == [10, 20, 30, 40, 50, 60]


def test_a_date_range_takes_whole_days(engine):
    f = search.ReportFilters(since="2026-03-02", until="2026-03-02", sort="oldest")
    found = every_page(lambda after, n: search.list_reports(engine, f, after, n), 7)
    assert [r["id"] for r in found] == list(range(24, 48))


@pytest.mark.parametrize("sort", ["last seen", "count", "first seen"])
def test_group_pages_by_key_with_ties(engine, sort):
    f = search.GroupFilters(sort=sort)
    found = every_page(lambda after, n: search.list_groups(engine, f, after, n), 5)
    assert sorted(g["id"] for g in found) == list(range(1, 13))  # none skipped, none twice
    keys = [(g[search.GROUP_SORTS[sort].name], g["id"]) for g in found]
    assert keys == sorted(keys, reverse=True)
    assert search.list_groups(engine, f, "not a cursor", 5)[0] == search.list_groups(engine, f, None, 5)[0]
    groups = search.list_groups(engine, search.GroupFilters(version="5.5", search="problem"), None, 50)[0]
    assert sorted(g["id"] for g in groups) == list(range(1, 13, 2))


def test_a_query_string_out_of_shape_filters_nothing(engine):
    f = search.ReportFilters.from_query({"sort": "sideways", "group": "1 OR 1=1", "since": "yesterday"})
    assert f.sort == "newest"
    rows, _ = search.list_reports(engine, f)
    assert len(rows) == 50  # an id that is no number and a date that is none filter nothing
    assert search.GroupFilters.from_query({"sort": "count"}).params() == {"sort": "count"}
