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
MAX_WORDS = 16 << 10  # bytes of words with 8-bit bytes that the code page is told from
# A word (between white space, quotes, "=" and ";") that holds an 8-bit byte;
# taken from its first byte on.
_WORD = re.compile(rb'(?<![^\s"=;])[^\s"=;]*[\x80-\xff][^\s"=;]*')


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
    # measure. The first MAX_WORDS bytes of them tell as well as all, and the
    # detection's time stays bounded on a large log.
    words, held = [], 0
    for match in _WORD.finditer(data):
        words.append(match.group())
        held += len(words[-1]) + 1
        if held >= MAX_WORDS:
            break
    words = b" ".join(words)
    matches = charset_normalizer.from_bytes(words, cp_isolation=ANSI + [default])
    if not matches:
        return default
    scored = [(round(m.chaos, 3), -round(m.coherence, 3), 0 if name(m.encoding) == default else 1,
               _rank(name(m.encoding)), name(m.encoding)) for m in matches]
    return min(scored)[-1]


def decode(data, codepage):
    """Text from `data` in `codepage`; bytes the code page leaves undefined are
    shown as U+FFFD."""
    data = bytes(data)
    if data.isascii() and name(codepage) in ANSI:  # ASCII reads the same in each, and quicker so
        return data.decode("ascii")
    return data.decode(codepage, errors="replace")
