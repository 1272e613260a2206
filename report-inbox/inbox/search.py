"""The lists of the pages: reports and groups, filtered, sorted and paged by
key (a page is what follows the last row of the one before, so it does not
shift as reports arrive), and full-text search over the reports' text (SQLite:
the FTS5 table report_search; PostgreSQL: the tsvector of report_texts with its
GIN index)."""
import dataclasses
import datetime
import re

import sqlalchemy as sa

from .schema import report_groups, report_texts, reports

MAX_TERMS = 16
FEW_MATCHES = 1000  # PostgreSQL: up to this many matches are fetched first (see _fulltext)
SIMILAR_TERMS = 12
SIMILAR_CANDIDATES = 300  # newest matches ranked for similarity
STOP_WORDS = frozenset("""the and for that with this from have has had not but was were are when then than
into onto there their they them what which while will would could should after before about again""".split())

report_search = sa.table("report_search", sa.column("rowid", sa.Integer), sa.column("report_search"))
body_tsv = sa.literal_column("report_texts.body_tsv")

REPORT_SORTS = ("newest", "oldest")
GROUP_SORTS = {"last seen": report_groups.c.last_seen, "count": report_groups.c.report_count,
               "first seen": report_groups.c.first_seen}


def words(text, limit=MAX_TERMS):
    return re.findall(r"\w+", text or "")[:limit]


def day(text):
    try:
        return datetime.datetime.strptime(text, "%Y-%m-%d")
    except (TypeError, ValueError):
        return None


class _Filters:
    """A list's filters from the query string (each at most 200 characters;
    an unknown order is the default one), and back."""
    SORTS = ()

    @classmethod
    def from_query(cls, params):
        values = {f.name: params.get(f.name, "")[:200] for f in dataclasses.fields(cls)}
        if values["sort"] not in cls.SORTS:
            values["sort"] = cls.SORTS[0]
        return cls(**values)

    def params(self):
        """The query string's fields that are not empty or the default."""
        return {k: v for k, v in dataclasses.asdict(self).items() if v and not (k == "sort" and v == self.SORTS[0])}


@dataclasses.dataclass
class ReportFilters(_Filters):
    user: str = ""
    version: str = ""
    winver: str = ""
    status: str = ""
    owner: str = ""
    since: str = ""  # YYYY-MM-DD, received on or after
    until: str = ""  # YYYY-MM-DD, received on or before
    search: str = ""  # full text over description and logs
    group: str = ""  # a group's id
    sort: str = "newest"

    SORTS = REPORT_SORTS


def _fulltext(conn, query, text):
    """`query` narrowed to the reports whose text holds every word of `text`."""
    terms = words(text)
    if not terms:
        return query.where(sa.false())
    if conn.dialect.name == "postgresql":
        # The planner cannot tell a rare word from a common one well enough:
        # walking the reports newest first until a page is full is quick for a
        # common word and slow for a rare one, the index's matches sorted the
        # other way round. A bounded count of the matches decides: a few are
        # taken as a list; many are walked.
        matching = sa.select(report_texts.c.report_id).where(body_tsv.op("@@")(
            sa.func.plainto_tsquery("simple", " ".join(terms))))
        few = [i for (i,) in conn.execute(matching.limit(FEW_MATCHES + 1))]
        if len(few) <= FEW_MATCHES:
            return query.where(reports.c.id.in_(few)) if few else query.where(sa.false())
        return query.where(reports.c.id.in_(matching))
    match = " ".join('"' + t + '"' for t in terms)
    return query.where(reports.c.id.in_(
        sa.select(report_search.c.rowid).where(report_search.c.report_search.op("MATCH")(match))))


LIST_COLUMNS = (reports.c.id, reports.c.received_at, reports.c.user_name, reports.c.version, reports.c.winver,
                reports.c.description, reports.c.archive_problem, reports.c.group_id, report_groups.c.status,
                report_groups.c.owner)


def report_query(conn, f, after=None, columns=LIST_COLUMNS):
    """The reports the filters `f` choose, in their order, after the report
    `after` (the list's pages and its export share it)."""
    query = sa.select(*columns).select_from(reports.outerjoin(report_groups, report_groups.c.id == reports.c.group_id))
    for name in ("user", "version", "winver"):
        value = getattr(f, name)
        if value:
            query = query.where(reports.c[{"user": "user_name"}.get(name, name)] == value)
    if f.status:
        query = query.where(report_groups.c.status == f.status)
    if f.owner:
        query = query.where(report_groups.c.owner == f.owner)
    if f.group.isdigit():
        query = query.where(reports.c.group_id == int(f.group))
    since, until = day(f.since), day(f.until)
    if since:
        query = query.where(reports.c.received_at >= since)
    if until:
        query = query.where(reports.c.received_at < until + datetime.timedelta(days=1))
    newest = f.sort != "oldest"
    if after is not None:
        query = query.where(reports.c.id < after if newest else reports.c.id > after)
    query = query.order_by(reports.c.id.desc() if newest else reports.c.id)
    if f.search:
        query = _fulltext(conn, query, f.search)
    return query


def list_reports(engine, f, after=None, per_page=50):
    """One page of reports (dicts, with their group's status) after the report
    `after` in the chosen order, and the cursor of the next page or None."""
    with engine.connect() as conn:
        rows = [r._asdict() for r in conn.execute(report_query(conn, f, after).limit(per_page + 1))]
    more = len(rows) > per_page
    rows = rows[:per_page]
    return rows, (rows[-1]["id"] if more else None)


def iter_reports(engine, f, columns=LIST_COLUMNS, limit=100000, batch=1000):
    """Every report the filters choose, in the list's order, up to `limit`,
    read in batches (for exports)."""
    with engine.connect() as conn:
        query = report_query(conn, f, columns=columns).limit(limit)
        result = conn.execution_options(stream_results=True, yield_per=batch).execute(query)
        for row in result:
            yield row._asdict()


@dataclasses.dataclass
class GroupFilters(_Filters):
    status: str = ""
    owner: str = ""
    version: str = ""  # groups with a report of this version
    search: str = ""  # words of the signature
    sort: str = "last seen"

    SORTS = tuple(GROUP_SORTS)


def encode_cursor(row, sort):
    value = row[GROUP_SORTS[sort].name]
    if isinstance(value, datetime.datetime):
        value = value.isoformat()
    return f"{value}~{row['id']}"


def decode_cursor(text, sort):
    """(value, id) of a groups list's cursor for `sort`, or None when it is none."""
    value, _, ident = (text or "").rpartition("~")
    if not ident.isdigit() or not value:
        return None
    try:
        value = int(value) if sort == "count" else datetime.datetime.fromisoformat(value)
    except ValueError:
        return None
    return value, int(ident)


def list_groups(engine, f, after=None, per_page=50):
    """One page of groups, most recent (or largest, or newest) first, and the
    cursor of the next page or None."""
    g = report_groups.c
    column = GROUP_SORTS[f.sort]
    query = sa.select(report_groups).where(g.merged_into.is_(None), g.report_count > 0)
    if f.status:
        query = query.where(g.status == f.status)
    if f.owner:
        query = query.where(g.owner == f.owner)
    if f.version:
        query = query.where(sa.exists().where(reports.c.group_id == g.id, reports.c.version == f.version))
    for term in words(f.search, 8):
        query = query.where(g.signature.ilike("%" + term + "%"))
    cursor = decode_cursor(after, f.sort)
    if cursor:
        value, ident = cursor
        query = query.where(sa.or_(column < value, sa.and_(column == value, g.id < ident)))
    query = query.order_by(column.desc(), g.id.desc()).limit(per_page + 1)
    with engine.connect() as conn:
        rows = [r._asdict() for r in conn.execute(query)]
    more = len(rows) > per_page
    rows = rows[:per_page]
    return rows, (encode_cursor(rows[-1], f.sort) if more else None)


def similar_reports(engine, report_id, text, limit=10):
    """Reports whose description and logs share the most telling words of
    `text` (ranked by the full-text index among the newest matches)."""
    seen, terms = set(), []
    for word in re.findall(r"[^\W\d_]{4,}", (text or "").lower()):
        if word not in seen and word not in STOP_WORDS:
            seen.add(word)
            terms.append(word)
        if len(terms) == SIMILAR_TERMS:
            break
    if not terms:
        return []
    with engine.connect() as conn:
        if conn.dialect.name == "postgresql":
            tsquery = sa.func.to_tsquery("simple", " | ".join(terms))
            ranked = conn.execute(
                sa.select(report_texts.c.report_id, sa.func.ts_rank(body_tsv, tsquery).label("score"))
                .where(body_tsv.op("@@")(tsquery), report_texts.c.report_id != report_id)
                .order_by(report_texts.c.report_id.desc()).limit(SIMILAR_CANDIDATES)).all()
            best = [r.report_id for r in sorted(ranked, key=lambda r: (-r.score, -r.report_id))[:limit]]
        else:
            match = " OR ".join('"' + t + '"' for t in terms)
            ranked = conn.execute(sa.text(
                "SELECT rowid AS id, bm25(report_search) AS score FROM report_search "
                "WHERE report_search MATCH :match AND rowid != :id ORDER BY rowid DESC LIMIT :n"),
                {"match": match, "id": report_id, "n": SIMILAR_CANDIDATES}).all()
            best = [r.id for r in sorted(ranked, key=lambda r: (r.score, -r.id))[:limit]]
        if not best:
            return []
        rows = {r.id: r._asdict() for r in conn.execute(
            sa.select(reports.c.id, reports.c.received_at, reports.c.version, reports.c.description,
                      reports.c.group_id).where(reports.c.id.in_(best)))}
    return [rows[i] for i in best if i in rows]
