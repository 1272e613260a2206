"""The code page of the 8-bit text that comes with a report. kvBugReporter
writes its text in the ANSI code page of the Windows it runs on, and says not
which: the inbox tells it from the bytes (charset_normalizer, among the ANSI
code pages of Windows), and the deployment names the code page for text that
does not tell (plain ASCII, or too little to go by)."""
import codecs
import re

import charset_normalizer

# Windows' ANSI code pages, in the order the inbox prefers when the bytes fit
# several equally well.
ANSI = ["cp1252", "cp1250", "cp1251", "cp1253", "cp1254", "cp1257", "cp1258", "cp1255", "cp1256", "cp874",
        "cp932", "cp936", "cp949", "cp950"]
DEFAULT = "cp1252"
_WORDS = re.compile(rb'[\s"=;]+')


def name(codepage):
    """The code page's name as the inbox shows it (cp1251, cp932, ...)."""
    found = codecs.lookup(codepage).name
    return {"gbk": "cp936", "big5": "cp950", "euc_kr": "cp949"}.get(found, found)


def _rank(codepage):
    try:
        return ANSI.index(codepage)
    except ValueError:
        return len(ANSI)


def detect(data, default=DEFAULT):
    """The code page of `data`: `default` when the bytes are ASCII or nothing
    fits better; otherwise the fitting ANSI code page with the least chaos and
    the most coherence found, the default first among equals."""
    if data.isascii():
        return default
    default = name(default)
    # Only the words that hold 8-bit bytes: plain ASCII around them (keys,
    # quotes, version numbers) says nothing of the language and blurs the
    # measure.
    words = b" ".join(word for word in _WORDS.split(bytes(data)) if not word.isascii())
    matches = charset_normalizer.from_bytes(words, cp_isolation=ANSI + [default])
    if not matches:
        return default
    scored = [(round(m.chaos, 3), -round(m.coherence, 3), 0 if name(m.encoding) == default else 1,
               _rank(name(m.encoding)), name(m.encoding)) for m in matches]
    return min(scored)[-1]


def decode(data, codepage):
    """Text from `data` in `codepage`; bytes the code page leaves undefined are
    shown as U+FFFD."""
    return bytes(data).decode(codepage, errors="replace")
