"""Damaged and malicious archives restored by kvBackup /r.

Every fixture is a small archive built with zipfile and then patched. Each is
restored into its own box/dest with box/sentinel.txt beside it; afterwards:
  - the exit code is the expected one: 0 (complete), 2 (stopped at a failed
    entry) or 1 (the archive could not be opened; the error message box is
    closed by the test),
  - nothing was created in the box outside dest and the sentinel is unchanged,
  - dest holds exactly the entries before the failed one (all for exit 0,
    nothing for exit 1) plus the files it held before, each with its intended
    contents: no partial file, no leftover temporary file (kvz*.tmp),
  - no folder was made for entries after the failed one.
"""
import fnmatch
import io
import os
import struct
import unittest
import warnings
import zipfile
import zlib

import kvinterop as kv

DATE = (2019, 5, 17, 10, 20, 30)
SMALL = b"contents of the entry\n" * 3
# Large enough for several copy buffers, so that damage further in is met
# after the restore has written output.
BIG = b"".join(b"%06d the quick brown fox %s\n" % (i, b"jumps" * (i % 7)) for i in range(12000))
SENTINEL = b"sentinel beside the destination\n"
ZERO_CRC_DATA = b"this entry's CRC-32 is 0: \xe6\xa4\x6c\xdc"
assert zlib.crc32(ZERO_CRC_DATA) == 0
# The first bytes of a self-extracting archive, with bytes that look like ZIP records.
STUB = b"MZ\x90\x00 stub PK\x03\x04 PK\x01\x02 PK\x05\x06 ".ljust(1500, b"\x00")
PARALLEL_RUNS = 32


class Entry:
    """One entry of a fixture. name: str (stored as zipfile does: ASCII, or UTF-8
    with the UTF-8 flag) or bytes (stored as they are, no flag: the OEM code
    page). lands: the path below dest it is restored to, None when the name is
    refused; by default the name itself. bad: the restore stops at this entry."""

    def __init__(self, name, data=SMALL, method=zipfile.ZIP_DEFLATED, lands=..., bad=False, flags=0):
        self.name = name
        self.folder = (name.endswith("/") if isinstance(name, str) else name.endswith(b"/"))
        self.data = b"" if self.folder else data
        self.method = method
        text = name if isinstance(name, str) else name.decode("cp437")
        self.lands = text.rstrip("/") if lands is ... else lands
        self.bad = bad
        self.flags = flags


def first():
    return Entry("first.txt", b"first entry\n")


def last():
    return Entry("last.txt", b"last entry\n")


# ---------------------------------------------------------------------------
# Building and patching archives

CENTRAL = {"flags": (8, "<H"), "method": (10, "<H"), "crc": (16, "<I"), "csize": (20, "<I"),
           "usize": (24, "<I"), "disk": (34, "<H"), "offset": (42, "<I")}
LOCAL = {"sig": (0, "<I"), "flags": (6, "<H"), "method": (8, "<H"), "crc": (14, "<I"), "csize": (18, "<I"),
         "usize": (22, "<I")}
END = {"disk": (4, "<H"), "cd_disk": (6, "<H"), "here": (8, "<H"), "total": (10, "<H"), "cd_size": (12, "<I"),
       "cd_offset": (16, "<I"), "comment_length": (20, "<H")}


class Layout:
    """Where the records of a sound archive without comment are."""

    def __init__(self, data):
        self.end = len(data) - 22
        assert data[self.end:self.end + 4] == b"PK\x05\x06"
        count, self.cd_size, self.cd = struct.unpack_from("<HII", data, self.end + 10)
        self.entries = []
        position = self.cd
        for _ in range(count):
            assert data[position:position + 4] == b"PK\x01\x02"
            csize = struct.unpack_from("<I", data, position + 20)[0]
            n, m, k = struct.unpack_from("<HHH", data, position + 28)
            loc = struct.unpack_from("<I", data, position + 42)[0]
            ln, lm = struct.unpack_from("<HH", data, loc + 26)
            self.entries.append({"cen": position, "loc": loc, "data": loc + 30 + ln + lm, "csize": csize})
            position += 46 + n + m + k


def placeholder(index, length):
    text = "%d" % index
    return (text * (length // len(text) + 1))[:length] if length >= len(text) else "_" * length


def build(entries):
    buf = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # duplicate names are meant
        with zipfile.ZipFile(buf, "w") as z:
            for i, e in enumerate(entries):
                name = placeholder(i, len(e.name)) if isinstance(e.name, bytes) else e.name
                info = zipfile.ZipInfo(name, date_time=DATE)
                info.compress_type = e.method
                info.create_system = 0
                info.external_attr = 0x10 if e.folder else 0x20
                z.writestr(info, e.data)
    data = bytearray(buf.getvalue())
    layout = Layout(data)
    for e, where in zip(entries, layout.entries):
        if isinstance(e.name, bytes):
            n = len(e.name)
            data[where["cen"] + 46:where["cen"] + 46 + n] = e.name
            data[where["loc"] + 30:where["loc"] + 30 + n] = e.name
        if e.flags:
            for offset in (where["cen"] + 8, where["loc"] + 6):
                struct.pack_into("<H", data, offset, struct.unpack_from("<H", data, offset)[0] | e.flags)
    return data


def _set(data, offset, fmt, value):
    old = struct.unpack_from(fmt, data, offset)[0]
    new = value(old) if callable(value) else value
    struct.pack_into(fmt, data, offset, new & {"<H": 0xFFFF, "<I": 0xFFFFFFFF, "<Q": (1 << 64) - 1}[fmt])


def central(i, field, value):
    def damage(data, lay):
        offset, fmt = CENTRAL[field]
        _set(data, lay.entries[i]["cen"] + offset, fmt, value)
    return damage


def local(i, field, value):
    def damage(data, lay):
        offset, fmt = LOCAL[field]
        _set(data, lay.entries[i]["loc"] + offset, fmt, value)
    return damage


def both(i, field, value):
    def damage(data, lay):
        central(i, field, value)(data, lay)
        local(i, field, value)(data, lay)
    return damage


def end(field, value):
    def damage(data, lay):
        offset, fmt = END[field]
        _set(data, lay.end + offset, fmt, value)
    return damage


def end_at(position, field, value):
    """A field of the end record at position (from the end of the file when negative)."""
    def damage(data, lay):
        offset, fmt = END[field]
        _set(data, (position % len(data)) + offset, fmt, value)
    return damage


def data_bytes(i, where, length, xor=None, value=None):
    """Changes length bytes of entry i's data at where (a fraction of its size)."""
    def damage(data, lay):
        e = lay.entries[i]
        start = e["data"] + int(e["csize"] * where)
        for k in range(start, start + length):
            data[k] = value if value is not None else data[k] ^ xor
    return damage


def local_name_byte(i):
    def damage(data, lay):
        data[lay.entries[i]["loc"] + 30] ^= 0x20
    return damage


def cut(length):
    def damage(data, lay):
        return data[:length(len(data)) if callable(length) else length]
    return damage


def append(tail, comment_length=None):
    def damage(data, lay):
        if comment_length is not None:
            struct.pack_into("<H", data, lay.end + 20, comment_length)
        return data + tail
    return damage


def prepend(head):
    return lambda data, lay: head + data


# ZIP64: the archive rewritten with every size and offset of its central
# headers in a ZIP64 field, and a ZIP64 end record with its locator (the local
# headers keep their plain sizes). The damages after it find the records from
# the end of the file.

def to_zip64(repeat_field_of=None):
    def damage(data, lay):
        out = bytearray(data[:lay.cd])
        directory = bytearray()
        for i, e in enumerate(lay.entries):
            p = e["cen"]
            n, m, k = struct.unpack_from("<HHH", data, p + 28)
            csize, usize = struct.unpack_from("<II", data, p + 20)
            header = bytearray(data[p:p + 46 + n])
            struct.pack_into("<HH", header, 4, 45, 45)
            struct.pack_into("<II", header, 20, 0xFFFFFFFF, 0xFFFFFFFF)
            struct.pack_into("<I", header, 42, 0xFFFFFFFF)
            field = struct.pack("<HHQQQ", 1, 24, usize, csize, e["loc"])
            extra = data[p + 46 + n:p + 46 + n + m] + field * (2 if i == repeat_field_of else 1)
            struct.pack_into("<H", header, 30, len(extra))
            directory += header + extra + data[p + 46 + n + m:p + 46 + n + m + k]
        offset, count = len(out), len(lay.entries)
        out += directory
        record = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(directory), offset)
        out += struct.pack("<IIQI", 0x07064B50, 0, record, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
        return out
    return damage


ZIP64_RECORD = {"disk": (16, "<I"), "here": (24, "<Q"), "total": (32, "<Q"), "cd_size": (40, "<Q"),
                "cd_offset": (48, "<Q")}
ZIP64_LOCATOR = {"offset": (8, "<Q"), "disks": (16, "<I")}
ZIP64_FIELD = {"usize": (4, "<Q"), "csize": (12, "<Q"), "offset": (20, "<Q"), "length": (2, "<H")}


def zip64_record(field, value):
    def damage(data, lay):
        offset, fmt = ZIP64_RECORD[field]
        _set(data, len(data) - 98 + offset, fmt, value)
    return damage


def zip64_locator(field, value):
    def damage(data, lay):
        offset, fmt = ZIP64_LOCATOR[field]
        _set(data, len(data) - 42 + offset, fmt, value)
    return damage


def zip64_field(i, field, value):
    """A value of the ZIP64 field of central header i (the last block of its extra field)."""
    def damage(data, lay):
        p = struct.unpack_from("<Q", data, len(data) - 98 + 48)[0]
        for _ in range(i):
            n, m, k = struct.unpack_from("<HHH", data, p + 28)
            p += 46 + n + m + k
        n, m = struct.unpack_from("<HH", data, p + 28)
        offset, fmt = ZIP64_FIELD[field]
        _set(data, p + 46 + n + m - 28 + offset, fmt, value)
    return damage


# ---------------------------------------------------------------------------
# The fixtures

def fx(name, entries, expect, damage=(), existing=None, archive=None):
    """A fixture. expect: exit code; damage: patches applied in order; existing:
    files in dest before the restore; archive: the archive's bytes outright
    (None with no entries: no archive file at all)."""
    return {"name": name, "entries": entries, "expect": expect, "damage": list(damage),
            "existing": existing or {}, "archive": archive}


def name_case(label, name, lands=None, **kw):
    """first.txt, the named entry, last.txt: refused (lands None, exit 2) or
    restored to lands (exit 0)."""
    x = Entry(name, lands=lands, bad=lands is None, **kw)
    return fx("name-" + label, [first(), x, last()], 2 if lands is None else 0)


def data_case(label, damage, x=None, **kw):
    """first.txt, a large entry damaged by damage, last.txt: exit 2."""
    x = x or Entry("second.txt", BIG, bad=True)
    return fx(label, [first(), x, last()], 2, damage, **kw)


def open_case(label, damage=(), archive=None, missing=False):
    """An archive that cannot be opened: exit 1 after the message box, nothing restored."""
    entries = [first(), Entry("second.txt", BIG), last()] if archive is None and not missing else []
    return fx(label, entries, 1, damage, archive=archive)


REFUSED_NAMES = [
    ("parent", "../sentinel.txt"), ("parent-backslash", "..\\sentinel.txt"), ("parent-inside", "a/../../evil.txt"),
    ("dotdot", ".."), ("dotdot-last", "a/.."), ("dot-component", "a/./b.txt"),
    ("colon", "dir/a:b"), ("stream", "evil.txt:stream"), ("colon-not-drive", "ab:c"),
    ("control", "ctl\x01.txt"), ("tab", "tab\t.txt"), ("delete-char", "del\x7f.txt"),
    ("less", "a<b.txt"), ("greater", "a>b.txt"), ("quote", 'a"b.txt'), ("pipe", "a|b.txt"),
    ("question", "a?b.txt"), ("star", "a*b.txt"),
    ("con", "CON"), ("nul-ext", "nul.txt"), ("com1-ext", "COM1.log"), ("lpt1", "LPT1"), ("conin", "CONIN$"),
    ("conout-ext", "conout$.txt"), ("aux-in-folder", "dir/aux.c"), ("prn-blank", "PRN .txt"),
    ("clock", "clock$"), ("lpt9-two-dots", "lpt9.x.y"),
    ("folder-dot", "dir./x.txt"), ("trailing-blank", "x "), ("folder-blank", "dir /x.txt"), ("trailing-dot", "x."),
    ("empty", ""), ("empty-component", "a//b.txt"), ("nul-byte", b"nul\x00byte.txt"),
    ("utf8-invalid", b"bad\xff.txt"),
    # The same rules for names in UTF-8, which reach the file system as they are.
    ("utf8-parent", "\u0416/../../evil.txt"), ("utf8-stream", "\u65e5\u672c.txt:stream"),
    ("utf8-device-ext", "CON.\u0416"), ("utf8-trailing-dot", "\u0416."), ("utf8-trailing-blank", "\u0416 "),
    ("utf8-folder-dot", "\u0416./x.txt"), ("utf8-drive-inside", "\u0416/C:x.txt"),
    ("superscript-com", "COM\u00b9.txt"), ("superscript-lpt", "lpt\u00b3"),
    ("utf8-overlong-slash", b"..\xc0\xafevil.txt"), ("utf8-surrogate", b"\xed\xa0\x80.txt"),
    ("utf8-truncated", b"x\xe6\x97.txt"),
]
REFUSED_FLAGS = {"utf8-invalid": 0x800, "utf8-overlong-slash": 0x800, "utf8-surrogate": 0x800,
                 "utf8-truncated": 0x800}

ACCEPTED_NAMES = [
    # A drive and leading separators are dropped: the entry lands inside dest.
    ("drive", "C:/evil.txt", "evil.txt"), ("drive-relative", "C:evil.txt", "evil.txt"),
    ("drive-backslash", "C:\\win\\evil.txt", "win/evil.txt"), ("one-letter-drive", "a:b", "b"),
    ("absolute", "/abs/evil.txt", "abs/evil.txt"), ("absolute-backslash", "\\abs\\evil.txt", "abs/evil.txt"),
    ("unc", "//server/share/evil.txt", "server/share/evil.txt"),
    ("backslashes", "back\\slash\\name.txt", "back/slash/name.txt"),
    ("oem", b"caf\x82.txt", "caf\u00e9.txt"), ("utf8", "\u00c4rger.txt", "\u00c4rger.txt"),
    ("com10", "COM10.txt", "COM10.txt"), ("console", "CONSOLE.txt", "CONSOLE.txt"),
    ("nul-prefix", "nullable.txt", "nullable.txt"), ("dots-inside", "x.y.z", "x.y.z"),
    ("blank-inside", "a b/c d.txt", "a b/c d.txt"), ("deep", "a/b/c/d/deep.txt", "a/b/c/d/deep.txt"),
    ("folder", "dir/", "dir"),
    # A name the ANSI code page lacks comes back under its exact name; look-alikes
    # of separators, dots and colons are letters like any other.
    ("utf8-outside-code-page", "\u65e5\u672c.txt", "\u65e5\u672c.txt"),
    ("utf8-emoji", "party \U0001f600/\u0416.txt", "party \U0001f600/\u0416.txt"),
    ("utf8-combining", "e\u0301t\u00e9.txt", "e\u0301t\u00e9.txt"),
    ("fullwidth-parent", "\uff0e\uff0e\uff0fevil.txt", "\uff0e\uff0e\uff0fevil.txt"),
    ("fullwidth-colon", "a\uff1astream.txt", "a\uff1astream.txt"),
    ("division-slash", "a\u2215..\u2215b.txt", "a\u2215..\u2215b.txt"),
]

FIXTURES = (
    [fx("plain", [first(), Entry("second.txt", BIG), Entry("sub/third.txt", SMALL, zipfile.ZIP_STORED), last()], 0)]
    + [name_case(label, name, flags=REFUSED_FLAGS.get(label, 0)) for label, name in REFUSED_NAMES]
    + [name_case(label, name, lands) for label, name, lands in ACCEPTED_NAMES]
    + [
        # Damaged data: the entries before stay restored, the damaged one leaves nothing.
        data_case("bad-crc", [both(1, "crc", lambda v: v ^ 1)]),
        data_case("bad-crc-stored", [data_bytes(1, 0.5, 1, xor=0x01)],
                  Entry("second.txt", BIG, zipfile.ZIP_STORED, bad=True)),
        data_case("deflate-bad-block-type", [data_bytes(1, 0, 1, value=0x07)]),
        data_case("deflate-damaged-midway", [data_bytes(1, 0.6, 32, xor=0x55)]),
        data_case("size-too-small", [both(1, "usize", lambda v: v - 1)]),
        data_case("size-too-large", [both(1, "usize", lambda v: v + 1)]),
        data_case("compressed-size-too-small", [both(1, "csize", lambda v: v - 16)]),
        data_case("local-name-differs", [local_name_byte(1)]),
        data_case("local-method-differs", [local(1, "method", 0)]),
        data_case("local-signature", [local(1, "sig", 0x04034B51)]),
        data_case("local-crc-differs", [local(1, "crc", lambda v: v ^ 1)]),
        data_case("local-encrypted", [local(1, "flags", lambda v: v | 1)]),
        # A CRC-32 of 0 is checked like any other; so is a size of 0xFFFFFFFF
        # without a ZIP64 extra field.
        data_case("zero-crc", [both(1, "crc", 0)]),
        data_case("size-0xffffffff-without-zip64-field", [both(1, "usize", 0xFFFFFFFF)]),
        fx("zero-crc-of-the-data", [first(), Entry("zero.crc", ZERO_CRC_DATA),
                                    Entry("zero-stored.crc", ZERO_CRC_DATA, zipfile.ZIP_STORED), last()], 0),
        # Deflated, but no data at all: not even an empty deflate stream (unzip and
        # 7-Zip refuse it too).
        data_case("deflated-without-data", [both(1, "method", zipfile.ZIP_DEFLATED)],
                  Entry("second.txt", b"", zipfile.ZIP_STORED, bad=True)),
        fx("middle-entry-damaged",
           [Entry("a/one.txt", BIG), Entry("b/two.txt", BIG, bad=True), Entry("c/three.txt", SMALL)], 2,
           [both(1, "crc", lambda v: v ^ 0x80000000)]),
        data_case("existing-target-kept", [data_bytes(1, 0.5, 8, xor=0xFF)],
                  existing={"second.txt": b"old second\n", "last.txt": b"old last\n"}),
        fx("existing-target-replaced", [first(), last()], 0, existing={"first.txt": b"old first, longer than new\n"}),
        fx("file-where-folder-needed", [Entry("x", b"a file\n"), Entry("x/y.txt", bad=True), last()], 2),
        fx("duplicate-names", [Entry("dup.txt", b"first copy\n"), Entry("dup.txt", b"second copy\n")], 0),
        fx("folder-then-file", [Entry("d/"), Entry("d/f.txt")], 0),
        fx("comment", [first(), last()], 0, [append(b"a comment", comment_length=9)]),
        # Bytes after the end record's comment are ignored, as other readers do.
        fx("trailing-garbage", [first(), last()], 0, [append(b"junk after the end record")]),
        fx("junk-after-comment", [first(), last()], 0, [append(b"a comment, then junk", comment_length=9)]),
        fx("comment-length-too-short", [first(), last()], 0, [append(b"a longer comment", comment_length=3)]),
        fx("junk-end-signature", [first(), last()], 0, [append(b"PK\x05\x06" + b"\xff" * 18)]),
        fx("junk-copy-of-end-record", [first(), last()], 0,
           [lambda data, lay: data + data[lay.end:lay.end + 22]]),
        fx("junk-empty-archive-end-record", [first(), last()], 0, [append(b"PK\x05\x06" + bytes(18))]),
        # Data in front of the first entry (a self-extractor): every recorded
        # offset is short by its length and is compensated, then checked as before.
        fx("prepended-data", [first(), Entry("second.txt", BIG), last()], 0, [prepend(b"MZ" + bytes(126))]),
        fx("prefix-with-zip-signatures", [first(), last()], 0, [prepend(STUB)]),
        fx("prefix-and-junk-after", [first(), last()], 0, [append(b"junk"), prepend(STUB)]),
        fx("prefix-directory-offset-counts-it", [Entry("first.txt", bad=True), last()], 2,
           [lambda data, lay: end("cd_offset", lambda v: v + len(STUB))(data, lay), prepend(STUB)]),
        data_case("prefix-bad-crc", [both(1, "crc", lambda v: v ^ 1), prepend(STUB)]),
        data_case("prefix-local-name-differs", [local_name_byte(1), prepend(STUB)]),
        # Archives that cannot be opened.
        open_case("missing-archive", missing=True),
        open_case("not-a-zip", archive=b"This is a text file, not a ZIP archive.\n" * 3),
        open_case("empty-file", archive=b""),
        open_case("truncated-to-21", [cut(21)]),
        open_case("truncated-to-half", [cut(lambda n: n // 2)]),
        open_case("truncated-by-1", [cut(lambda n: n - 1)]),
        open_case("truncated-by-22", [cut(lambda n: n - 22)]),
        open_case("truncated-in-directory", [cut(lambda n: n - 40)]),
        open_case("count-too-high", [end("here", lambda v: v + 1), end("total", lambda v: v + 1)]),
        open_case("count-too-low", [end("here", lambda v: v - 1), end("total", lambda v: v - 1)]),
        open_case("counts-disagree", [end("here", lambda v: v - 1)]),
        open_case("directory-size-wrong", [end("cd_size", lambda v: v + 1)]),
        open_case("directory-offset-wrong", [end("cd_offset", lambda v: v - 1)]),
        open_case("comment-length-too-long", [end("comment_length", 5)]),
        open_case("spanned", [end("disk", 1)]),
        open_case("entry-on-another-disk", [central(1, "disk", 1)]),
        open_case("entries-overlap", [lambda data, lay: central(1, "offset", lay.entries[0]["loc"])(data, lay)]),
        open_case("entry-overruns-next", [central(0, "csize", lambda v: v + 40)]),
        open_case("local-offset-out-of-range", [lambda data, lay: central(1, "offset", lay.cd + 4)(data, lay)]),
        open_case("local-offset-beyond-file", [central(1, "offset", 0x7FFFFFFF)]),
        open_case("zip64-marker", [central(1, "csize", 0xFFFFFFFF)]),
        open_case("encrypted", [both(1, "flags", lambda v: v | 1)]),
        open_case("strong-encryption", [both(1, "flags", lambda v: v | 0x41)]),
        open_case("unknown-flag", [both(1, "flags", lambda v: v | 0x20)]),
        open_case("unsupported-method", [both(1, "method", 12)]),
        open_case("end-record-beyond-search", [append(bytes(65536))]),
        open_case("prefix-entries-overlap",
                  [lambda data, lay: central(1, "offset", lay.entries[0]["loc"])(data, lay), prepend(STUB)]),
        open_case("prefix-offset-at-directory",
                  [lambda data, lay: central(1, "offset", lay.cd)(data, lay), prepend(STUB)]),
        open_case("prefix-offset-short-by-one", [central(1, "offset", lambda v: v - 1), prepend(STUB)]),
        open_case("prefix-offset-beyond-file", [central(1, "offset", 0xFFFFFF00), prepend(STUB)]),
        open_case("prefix-zip64-marker", [central(1, "csize", 0xFFFFFFFF), prepend(STUB)]),
        open_case("prefix-spanned", [end("disk", 1), prepend(STUB)]),
        open_case("bytes-between-directory-and-end-record",
                  [lambda data, lay: data[:lay.end] + b"0123456789" + data[lay.end:]]),
        # ZIP64 records: read like the plain ones, and checked like them in 64 bits.
        fx("zip64", [first(), Entry("second.txt", BIG), Entry("sub/third.txt", SMALL, zipfile.ZIP_STORED), last()],
           0, [to_zip64()]),
        fx("zip64-prefix", [first(), Entry("second.txt", BIG), last()], 0, [to_zip64(), prepend(STUB)]),
        data_case("zip64-size-too-small", [to_zip64(), zip64_field(1, "usize", lambda v: v - 1)]),
        data_case("zip64-crc", [both(1, "crc", lambda v: v ^ 1), to_zip64()]),
        open_case("zip64-locator-outside-file", [to_zip64(), zip64_locator("offset", 1 << 40)]),
        open_case("zip64-locator-near-2-to-64", [to_zip64(), zip64_locator("offset", (1 << 64) - 8)]),
        open_case("zip64-locator-into-directory", [to_zip64(), zip64_locator("offset", lambda v: v - 46)]),
        open_case("zip64-two-disks", [to_zip64(), zip64_locator("disks", 2)]),
        open_case("zip64-counts-disagree", [to_zip64(), zip64_record("here", lambda v: v - 1)]),
        open_case("zip64-count-too-high", [to_zip64(), zip64_record("here", 4), zip64_record("total", 4)]),
        open_case("zip64-count-near-2-to-64",
                  [to_zip64(), zip64_record("here", (1 << 64) - 1), zip64_record("total", (1 << 64) - 1)]),
        open_case("zip64-end-record-count-disagrees", [to_zip64(), end_at(-22, "here", 2), end_at(-22, "total", 2)]),
        open_case("zip64-directory-size-overflows", [to_zip64(), zip64_record("cd_size", (1 << 64) - 1)]),
        open_case("zip64-directory-offset-overflows", [to_zip64(), zip64_record("cd_offset", (1 << 64) - 16)]),
        open_case("zip64-entry-size-overflows",
                  [to_zip64(), zip64_field(1, "csize", (1 << 64) - 1), zip64_field(1, "usize", (1 << 64) - 1)]),
        open_case("zip64-entry-offset-overflows", [to_zip64(), zip64_field(1, "offset", (1 << 64) - 1)]),
        open_case("zip64-entry-offset-past-file", [to_zip64(), zip64_field(1, "offset", 1 << 33)]),
        open_case("zip64-field-too-short", [to_zip64(), zip64_field(1, "length", 16)]),
        open_case("zip64-field-repeated", [to_zip64(repeat_field_of=1)]),
    ]
)


# ---------------------------------------------------------------------------

def expected_outcome(f):
    """(files, folders that must be there, folders that may be there) in dest."""
    files = dict(f["existing"])
    required, allowed = set(kv.parents(files)), set(kv.parents(files))
    if f["expect"] == 1:
        return files, required, allowed
    for e in f["entries"]:
        if e.lands is not None:
            allowed |= kv.parents([e.lands]) | ({e.lands} if e.folder else set())
        if e.bad:
            break  # the failed entry may have made its folders; later ones none
        required |= kv.parents([e.lands]) | ({e.lands} if e.folder else set())
        if not e.folder:
            files[e.lands] = e.data
    return files, required, allowed


class HostileArchives(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = kv.scratch("hostile-archives")
        cls.kv = kv.KvBackup(os.path.join(cls.root, "logs"))

    def test_table_is_consistent(self):
        names = [f["name"] for f in FIXTURES]
        self.assertEqual(len(names), len(set(names)))
        for f in FIXTURES:
            bad = any(e.bad for e in f["entries"])
            self.assertEqual(bad, f["expect"] == 2, f["name"])

    def test_archives_that_can_be_opened(self):
        self.restore_and_verify([f for f in FIXTURES if f["expect"] != 1], expect_box=False)

    def test_archives_that_cannot_be_opened(self):
        # Each run ends in a message box, and closing one is slow under Wine
        # without a window manager: so many run side by side.
        self.restore_and_verify([f for f in FIXTURES if f["expect"] == 1], expect_box=True)

    def test_links_in_the_destination(self):
        # Links already in dest lead outside it; nothing may be written through them.
        # A link to a folder is a reparse point to Windows and is refused; a link
        # at a file's target is replaced by the restored file (or refused).
        cases = [("folder-link", [first(), Entry("link/evil.txt"), last()], "../outside", {2}),
                 ("file-link", [first(), Entry("link")], "../outside/target.txt", {0, 2})]
        for name, entries, link_target, codes in cases:
            with self.subTest(case=name):
                box = kv.fresh_dir(os.path.join(self.root, name))
                with open(os.path.join(box, "archive.zip"), "wb") as out:
                    out.write(build(entries))
                kv.write_tree(box, {"outside/target.txt": b"outside\n"})
                os.makedirs(os.path.join(box, "dest"))
                os.symlink(link_target, os.path.join(box, "dest", "link"))
                result = self.kv.run("/r", kv.winpath(os.path.join(box, "archive.zip")),
                                     kv.winpath(os.path.join(box, "dest")))
                self.assertIn(result.code, codes, result)
                self.assertEqual(kv.snapshot(os.path.join(box, "outside")), ({"target.txt": b"outside\n"}, set()))
                self.assertEqual(sorted(os.listdir(box)), ["archive.zip", "dest", "outside"])
                files = {e.name: e.data for e in entries}
                link = os.path.join(box, "dest", "link")
                if result.code == 0:
                    self.assertFalse(os.path.islink(link))
                    self.assertEqual(kv.snapshot(os.path.join(box, "dest"))[0], files)
                else:
                    self.assertEqual(os.readlink(link), link_target)
                    self.assertEqual(sorted(os.listdir(os.path.join(box, "dest"))), ["first.txt", "link"])

    def restore_and_verify(self, fixtures, expect_box):
        # The fixtures do not share anything, so a few are restored at a time.
        for chunk in range(0, len(fixtures), PARALLEL_RUNS):
            group = fixtures[chunk:chunk + PARALLEL_RUNS]
            boxes = [self.prepare(f) for f in group]
            runs = [(("/r", kv.winpath(os.path.join(box, "archive.zip")), kv.winpath(os.path.join(box, "dest"))),
                     box) for box, _ in boxes]
            results = self.kv.run_all(runs, expect_box=expect_box)
            for f, (box, before), result in zip(group, boxes, results):
                with self.subTest(fixture=f["name"]):
                    self.verify(f, box, before, result)

    def make_archive(self, f, path):
        if f["archive"] is not None:
            data = f["archive"]
        elif not f["entries"]:
            return  # no archive at all
        else:
            data = build(f["entries"])
            lay = Layout(data)
            for damage in f["damage"]:
                changed = damage(data, lay)
                data = data if changed is None else bytearray(changed)
        with open(path, "wb") as out:
            out.write(data)

    def prepare(self, f):
        """The fixture's box: archive.zip, sentinel.txt and dest with the files
        it holds before the restore. Returns the box and the archive's bytes."""
        box = kv.fresh_dir(os.path.join(self.root, f["name"]))
        self.make_archive(f, os.path.join(box, "archive.zip"))
        kv.write_tree(box, {"sentinel.txt": SENTINEL})
        kv.write_tree(os.path.join(box, "dest"), f["existing"])
        return box, kv.snapshot(box)[0].get("archive.zip")

    def verify(self, f, box, before, result):
        self.assertEqual(result.code, f["expect"], result)
        if f["expect"] != 1:
            self.assertEqual(result.dismissed, 0, f"a message box had to be closed: {result}")

        files, dirs = kv.snapshot(box)
        temps = [p for p in files if fnmatch.fnmatch(os.path.basename(p).lower(), "kvz*.tmp")]
        self.assertEqual(temps, [], "temporary files left over")
        outside = sorted(p for p in set(files) | dirs
                         if p not in ("archive.zip", "sentinel.txt", "dest") and not p.startswith("dest/"))
        self.assertEqual(outside, [], "created outside the destination")
        self.assertEqual(files["sentinel.txt"], SENTINEL)
        self.assertEqual(files.get("archive.zip"), before, "the archive changed")

        want_files, required, allowed = expected_outcome(f)
        got_files = {p[len("dest/"):]: data for p, data in files.items() if p.startswith("dest/")}
        got_dirs = {p[len("dest/"):] for p in dirs if p.startswith("dest/")}
        self.assertEqual(kv.describe(got_files), kv.describe(want_files))
        self.assertEqual(got_files, want_files)
        self.assertTrue(required <= got_dirs, f"missing folders {sorted(required - got_dirs)}")
        self.assertTrue(got_dirs <= allowed, f"unexpected folders {sorted(got_dirs - allowed)}")
        if f["expect"] == 1 and not f["existing"]:
            self.assertNotIn("dest", dirs, "the destination was created for an archive that cannot be opened")


if __name__ == "__main__":
    unittest.main()
