"""Reading received archives within bounds: the limits hold on the directory
that zipfile reads, whatever the end records claim."""
import io
import zipfile

import pytest

from inbox import feed
from uploads import feed_zip
import zipforge

FORGED = [
    # (what, archive, entries zipfile itself lists, expected problem)
    ("an end record that claims 4 of 300 entries", zipforge.forged_count(300, 4), 300, "too many entries"),
    ("an end record that claims 0 of 5001 entries", zipforge.forged_count(5001, 0), 5001, "too many entries"),
    ("a ZIP64 directory of 300 entries behind an end record of 1", zipforge.zip64_directory(300), 300,
     "too many entries"),
    ("a ZIP64 directory behind an end record of 0xFFFF", zipforge.zip64_directory(400, claimed=0xFFFF), 400,
     "too many entries"),
    ("an entry name longer than any Windows path", zipforge.long_name(300), 1, "name is too long"),
    ("a packed size past the archive's data", zipforge.packed_size_past_the_end(1 << 20), 1, "packed bytes"),
]


@pytest.mark.parametrize("what, archive, listed, problem", FORGED, ids=[f[0] for f in FORGED])
def test_limits_hold_on_the_directory_zipfile_reads(what, archive, listed, problem):
    # The forgery is real: zipfile, unchecked, lists every entry.
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        assert len(z.infolist()) == listed
    result = feed.read_feed(io.BytesIO(archive))
    assert problem in (result.problem or ""), what
    assert result.entries == []


def test_archives_at_the_limits_are_read():
    entries = [(f"{i}.log", b"x") for i in range(feed.MAX_ENTRIES - 1)] + [("userinpt.txt", b"[User]\r\nName=A\r\n")]
    result = feed.read_feed(io.BytesIO(feed_zip(entries)))
    assert result.problem is None and len(result.entries) == feed.MAX_ENTRIES and result.user == {"Name": "A"}
    assert feed.read_feed(io.BytesIO(zipforge.long_name(feed.MAX_NAME - 1))).problem == \
        "the archive holds no userinpt.txt"
    # One entry more than the limit, by an honest end record.
    assert "too many entries" in feed.read_feed(io.BytesIO(zipforge.stored(feed.MAX_ENTRIES + 1))).problem


def test_the_stored_summary_is_bounded():
    """Whatever the archive, the entry list kept in the row stays small."""
    for _, archive, _, _ in FORGED:
        assert len(repr(feed.read_feed(io.BytesIO(archive)).entries)) < 100_000
    largest = feed_zip([("n" * (feed.MAX_NAME - 3) + f"{i:03}", b"") for i in range(feed.MAX_ENTRIES)])
    result = feed.read_feed(io.BytesIO(largest))
    assert len(result.entries) == feed.MAX_ENTRIES
    assert len(repr(result.entries)) < feed.MAX_ENTRIES * (feed.MAX_NAME + 100)


def test_damaged_directories_always_get_a_bounded_outcome():
    """Archives with bytes of their records changed at random (a fixed seed):
    read_feed never raises, and never lists more than the limit."""
    import random
    rng = random.Random(19)
    seeds = [feed_zip(), zipforge.zip64_directory(300), zipforge.forged_count(300, 4), zipforge.stored(3)]
    for _ in range(3000):
        archive = bytearray(rng.choice(seeds))
        tail = max(0, len(archive) - 400)  # the end records and the directory's last records
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(tail, len(archive))
            archive[at] = rng.randrange(256)
        result = feed.read_feed(io.BytesIO(bytes(archive)))
        assert len(result.entries) <= feed.MAX_ENTRIES
        if result.unreadable:
            assert result.problem and result.entries == []
