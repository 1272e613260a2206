"""CSV export of the filtered report list. A cell that a spreadsheet would
read as a formula (starting with = + - @, or a tab or carriage return) is
written with a leading apostrophe, so that it stays text."""
import csv
import io

FIELDS = ("id", "received_at", "user_name", "version", "winver", "description", "archive_problem",
          "client_address", "size")
FORMULA_START = ("=", "+", "-", "@", "\t", "\r")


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
