"""The signature of a report: what decides which reports are the same problem.

The rule (README, "Groups"): the product version is left out; the signature is
the last line of the client log that reads as an error, with numbers,
addresses, paths and times masked; without one, the same from the product's
numbered log; without one either, the first words of the description. Reports
of one signature form a group.
"""
import hashlib
import re

RULE = 1  # goes into the key: a changed rule makes new groups, never mixes old ones
MAX_LINE = 300  # characters of a signature kept
DESCRIPTION_WORDS = 8

ERROR_WORDS = re.compile(
    r"\b(error|errors|exception|fail|failed|fails|failure|fatal|crash|crashed|abort|aborted|assert|assertion"
    r"|violation|denied|timeout|timed out|cannot|can't|could not|unable|not responding|no answer|no response"
    r"|unhandled|panic)\b", re.IGNORECASE)

_MASKS = [
    # GUIDs, then dates and times, before the numbers in them are masked.
    (re.compile(r"\{?[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\}?"), "<id>"),
    (re.compile(r"\b\d{4}[-/.]\d{1,2}[-/.]\d{1,2}(?:[T ]\d{1,2}:\d{2}(?::\d{2})?(?:[.,]\d+)?)?"), "<time>"),
    (re.compile(r"\b\d{1,2}[-/.]\d{1,2}[-/.]\d{2,4}\b"), "<time>"),
    (re.compile(r"\b\d{1,2}:\d{2}(?::\d{2})?(?:[.,]\d+)?(?:\s?[AaPp][Mm])?\b"), "<time>"),
    # Paths: drive letters and UNC names (folders may hold spaces, and so may
    # a file name with an extension), and Unix-like paths of two parts or more.
    (re.compile(r"(?:\b[A-Za-z]:|\\\\[^\\\s]+)\\(?:[^\\\r\n\"'<>|:*?]*\\)*"
                r"(?:[^\\\r\n\"'<>|:*?]*?\.\w{1,8}\b|[^\\\s\"'<>|:*?]*)"), "<path>"),
    (re.compile(r"(?<![\w<])(?:/[^/\s\"'<>|]+){2,}/?"), "<path>"),
    # Addresses: 0x..., and long runs of hex digits that hold a digit.
    (re.compile(r"\b0[xX][0-9a-fA-F]+\b"), "<addr>"),
    (re.compile(r"\b(?=[0-9a-fA-F]*\d)[0-9a-fA-F]{8,}\b"), "<addr>"),
    (re.compile(r"\d+(?:[.,]\d+)*"), "<n>"),
]


def mask(line):
    """The line with what differs between occurrences of one problem masked,
    and its white space made single."""
    for pattern, replacement in _MASKS:
        line = pattern.sub(replacement, line)
    return " ".join(line.split())[:MAX_LINE]


def lines_from_end(text, block=8192):
    """The lines of `text` as str.splitlines() cuts them, last first, split a
    block at a time from the end (an error is mostly near a log's end). Each
    block begins after a line feed, so no line and no CR LF is cut in two."""
    end = len(text)
    while end > 0:
        start = text.rfind("\n", 0, max(0, end - block)) + 1
        yield from reversed(text[start:end].splitlines())
        end = start


def error_line(text):
    """The last line of a log that reads as an error, masked; None without one."""
    for line in lines_from_end(text):
        if ERROR_WORDS.search(line):
            masked = mask(line)
            if masked:
                return masked
    return None


def description_words(description):
    words = re.findall(r"\w+(?:'\w+)?", description.lower())
    return mask(" ".join(words[:DESCRIPTION_WORDS]))


def signature(description, client_log="", product_log=""):
    """(kind, text) of a report: kind is "client log", "product log" or
    "description"."""
    for kind, log in (("client log", client_log), ("product log", product_log)):
        line = error_line(log or "")
        if line:
            return kind, line
    return "description", description_words(description or "") or "(no description)"


def key(kind, text):
    """The group key of a signature: a hash of the rule, the kind and the text."""
    return hashlib.sha256(f"{RULE}\n{kind}\n{text}".encode("utf-8", "surrogatepass")).hexdigest()
