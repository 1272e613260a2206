"""CSV export of the filtered report list: the rows the list page shows for the
same query string (its filters, full-text search and order, read by the same
`search.ReportFilters`), every page of them up to EXPORT_LIMIT. A cell that a
spreadsheet would read as a formula (starting with = + - @, or a tab or
carriage return) is written with a leading apostrophe, so that it stays text."""
import csv
import io

from starlette.responses import StreamingResponse

from . import search
from .schema import reports

FIELDS = ("id", "received_at", "user_name", "version", "winver", "description", "archive_problem",
          "client_address", "size", "group_id", "status", "owner")
COLUMNS = search.LIST_COLUMNS + (reports.c.client_address, reports.c.size)
FORMULA_START = ("=", "+", "-", "@", "\t", "\r")
EXPORT_LIMIT = 100000


def cell(value):
    if value is None:
        return ""
    if hasattr(value, "strftime"):
        return value.strftime("%Y-%m-%dT%H:%M:%SZ")
    text = str(value)
    if not isinstance(value, int) and text.startswith(FORMULA_START):
        return "'" + text
    return text


def csv_lines(rows):
    """The CSV text of `rows` (dicts), a header line first, a piece at a time."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\r\n")
    writer.writerow(FIELDS)
    for n, row in enumerate(rows, 1):
        writer.writerow([cell(row[f]) for f in FIELDS])
        if n % 200 == 0:
            yield out.getvalue().encode("utf-8")
            out.seek(0)
            out.truncate()
    yield out.getvalue().encode("utf-8")


def csv_response(db, request):
    """The list the query string chooses, as a CSV download. The rows are read
    and written a batch at a time in a worker thread as the client takes them."""
    f = search.ReportFilters.from_query(request.query_params)
    lines = csv_lines(search.iter_reports(db.engine, f, COLUMNS, EXPORT_LIMIT))
    return StreamingResponse(lines, media_type="text/csv; charset=utf-8",
                             headers={"Content-Disposition": 'attachment; filename="reports.csv"'})
