"""The signature rule and the Windows names, as plain functions; and the rule
fed random bytes."""
import random

import pytest

from inbox import signature as sig
from inbox import windows
from inbox.groups import version_key


@pytest.mark.parametrize("line, masked", [
    ("2026-12-01 10:22:35.120 ERROR cannot open C:\\Users\\ann\\My Docs\\a.kv",
     "<time> ERROR cannot open <path>"),
    ("cannot save D:\\work\\plan 2.kv at 0x7FFE1234", "cannot save <path> at <addr>"),
    ("denied C:\\Program Files\\Korvel\\bin or so", "denied <path> or so"),
    ("error 0x8007000E at 0040FFAA in kvCore.dll", "error <addr> at <addr> in kvCore.dll"),
    ("failed: \\\\server\\share\\logs\\x.log after 3 tries", "failed: <path> after <n> tries"),
    ("timeout {6B29FC40-CA47-1067-B31D-00DD010662DA} /usr/lib/x.so 12:01 PM",
     "timeout <id> <path> <time>"),
    ("Exception   in\tthread 12", "Exception in thread <n>"),
])
def test_what_differs_between_occurrences_is_masked(line, masked):
    assert sig.mask(line) == masked


@pytest.mark.parametrize("description, client, product, expected", [
    ("It froze", "start\r\nERROR: no disk at 0x1\r\nstop\r\n", "FATAL x", ("client log", "ERROR: no disk at <addr>")),
    ("It froze", "start\r\nstop\r\n", "a\r\nfatal: out of memory 12 MB\r\nb",
     ("product log", "fatal: out of memory <n> MB")),
    ("It froze when I opened 3 files at once, really", "", "",
     ("description", "it froze when i opened <n> files at")),
    ("", "", "", ("description", "(no description)")),
    ("x", "the errorless terror\r\n", "", ("description", "x")),  # words, not parts of words
])
def test_the_most_telling_line_decides(description, client, product, expected):
    assert sig.signature(description, client, product) == expected


def test_the_key_leaves_the_version_out_and_tells_kinds_apart():
    assert sig.key("client log", "a") == sig.key("client log", "a")
    assert sig.key("client log", "a") != sig.key("product log", "a")
    assert len(sig.key("description", "x" * 10000)) == 64


@pytest.mark.parametrize("winver, name", [
    ("Windows XP , build 2600", "Windows XP"),
    ("Windows XP Service Pack 2, build 2600", "Windows XP Service Pack 2"),
    ("Windows NT 4.0, build 1381", "Windows NT 4.0"),
    ("Unknown OS, build 6000", "Windows Vista"),
    ("Unknown OS, build 7601", "Windows 7 SP1 / Server 2008 R2 SP1"),
    ("Unknown OS, build 9200", "Windows 8 or later"),
    ("Unknown OS, build 19045", "Windows 10 / Server 2016 or later"),
    ("Unknown OS, build 22631", "Windows 11 / Server 2022 or later"),
    ("Unknown OS, build 4242", "Unknown OS, build 4242"),
    ("Windows 98, build 67766222", "Windows 98"),
    ("garbage", "garbage"),
    (None, "unknown"),
    ("", "unknown"),
])
def test_windows_versions_by_name(winver, name):
    assert windows.name(winver) == name


def test_versions_compare_by_their_numbers():
    assert version_key("5.10.0.1") > version_key("5.9.9.9") > version_key("5.9") > version_key("")


def test_random_text_gives_a_bounded_signature():
    rng = random.Random(20)
    alphabet = "error 0123456789abcdefxX:\\/.-{} \r\n\tFATAL\u00e9\ufffd"
    for _ in range(2000):
        parts = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 400))) for _ in range(3)]
        if rng.random() < 0.3:
            parts[1] = bytes(rng.randrange(256) for _ in range(300)).decode("cp1252", errors="replace")
        kind, text = sig.signature(*parts)
        assert kind in ("client log", "product log", "description")
        assert 0 < len(text) <= sig.MAX_LINE
        assert windows.name(parts[0]) is not None


def test_lines_are_read_from_the_end_as_splitlines_cuts_them():
    rng = random.Random(7)
    pieces = ["a", "error here", "x" * 50, "", "\r\n", "\n", "\r", "\x0b", "\u2028", "\x85", "\r\n\r\n"]
    for _ in range(500):
        text = "".join(rng.choice(pieces) for _ in range(rng.randrange(0, 200)))
        for block in (1, 7, 64, 8192):
            assert list(sig.lines_from_end(text, block)) == list(reversed(text.splitlines()))
