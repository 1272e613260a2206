"""Trends as pictures: reports per day by product version, and by Windows
version, over the last weeks, drawn with matplotlib (Agg, no display) and
served as PNG images, so the pages need no script."""
import datetime
import io
import threading
import time

import sqlalchemy as sa

from . import windows
from .queries import utcnow
from .schema import reports

DAYS = 28
MAX_SERIES = 6  # the most frequent ones; the rest is "other"
CACHE_SECONDS = 60

_draw_lock = threading.Lock()  # matplotlib's state is not meant for threads drawing at once
_cache = {}
_cache_lock = threading.Lock()


def _day_expression(conn):
    if conn.dialect.name == "postgresql":
        return sa.cast(reports.c.received_at, sa.Date)
    return sa.func.date(reports.c.received_at)


def daily_counts(engine, by, days=DAYS, group_id=None):
    """(days, {series: [count per day]}): reports per day of the last `days`
    days (UTC), by "version" or "windows" (by name)."""
    today = utcnow().date()
    first = today - datetime.timedelta(days=days - 1)
    column = reports.c.version if by == "version" else reports.c.winver
    with engine.connect() as conn:
        day = _day_expression(conn)
        query = (sa.select(day.label("day"), column.label("value"), sa.func.count().label("n"))
                 .where(reports.c.received_at >= datetime.datetime.combine(first, datetime.time()))
                 .group_by(day, column))
        if group_id is not None:
            query = query.where(reports.c.group_id == group_id)
        rows = conn.execute(query).all()
    dates = [first + datetime.timedelta(days=i) for i in range(days)]
    index = {d: i for i, d in enumerate(dates)}
    series = {}
    for row in rows:
        d = row.day if isinstance(row.day, datetime.date) else datetime.date.fromisoformat(str(row.day)[:10])
        if d not in index:
            continue
        name = (row.value or "unknown") if by == "version" else windows.name(row.value)
        series.setdefault(name, [0] * days)[index[d]] += row.n
    ranked = sorted(series, key=lambda s: -sum(series[s]))
    kept = {s: series[s] for s in ranked[:MAX_SERIES]}
    if len(ranked) > MAX_SERIES:
        kept["other"] = [sum(series[s][i] for s in ranked[MAX_SERIES:]) for i in range(days)]
    return dates, kept


def render(dates, series, title):
    """A PNG of the counts: one line per series."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib.figure import Figure
    import matplotlib.dates as mdates

    with _draw_lock:
        figure = Figure(figsize=(8, 3.2), dpi=100)
        axes = figure.add_subplot()
        for name, counts in series.items():
            axes.plot(dates, counts, marker="o", markersize=3, linewidth=1.5, label=name[:40])
        axes.set_title(title, fontsize=11)
        axes.set_ylabel("reports per day")
        axes.set_ylim(bottom=0)
        axes.yaxis.get_major_locator().set_params(integer=True)
        axes.xaxis.set_major_formatter(mdates.DateFormatter("%m-%d"))
        axes.grid(True, alpha=0.3)
        if series:
            axes.legend(fontsize=8, loc="upper left")
        else:
            axes.text(0.5, 0.5, "no reports", transform=axes.transAxes, ha="center", va="center")
        figure.tight_layout()
        out = io.BytesIO()
        figure.savefig(out, format="png")
        return out.getvalue()


def chart(engine, by, group_id=None, days=DAYS):
    """The PNG of a trend, drawn at most once a minute for the same question."""
    key = (str(engine.url), by, group_id, days)
    now = time.monotonic()
    with _cache_lock:
        hit = _cache.get(key)
        if hit and now - hit[0] < CACHE_SECONDS:
            return hit[1]
    dates, series = daily_counts(engine, by, days, group_id)
    what = "product version" if by == "version" else "Windows version"
    title = f"Reports per day by {what}, last {days} days" + (f", group {group_id}" if group_id else "")
    png = render(dates, series, title)
    with _cache_lock:
        if len(_cache) > 256:
            _cache.clear()
        _cache[key] = (now, png)
    return png
