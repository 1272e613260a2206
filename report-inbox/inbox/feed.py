"""Reading a received feed.zip without trusting it.

The archive is only ever read in place: its entries are listed, userinpt.txt is
read into memory (bounded), and single entries are streamed to the support team
on request. Nothing is unpacked onto disk, so an entry's name never becomes a
path. Limits are checked on the archive's own records before anything is
decompressed; an archive that breaks them, or cannot be read at all, is kept as
it came and marked with the reason.
"""
import dataclasses
import os
import struct
import zipfile
import zlib

from . import codepage

MAX_ENTRIES = 256
MAX_CENTRAL_DIRECTORY = 1 << 20
MAX_TOTAL_SIZE = 512 << 20  # uncompressed, all entries together
MAX_RATIO = 100  # uncompressed : compressed, for entries above RATIO_FLOOR
RATIO_FLOOR = 1 << 20
MAX_USERINPT = 1 << 20

USERINPT = "userinpt.txt"
SCREENSHOT = "sshot.jpg"


class FeedProblem(Exception):
    pass


@dataclasses.dataclass
class Feed:
    problem: str = None  # None when the archive was read
    entries: list = dataclasses.field(default_factory=list)  # dicts: name, size, packed
    user: dict = dataclasses.field(default_factory=dict)  # the [User] block
    versions: list = dataclasses.field(default_factory=list)  # [key, value] pairs of [Versions]
    processes: list = dataclasses.field(default_factory=list)  # program names of [Processes]
    winver: str = None
    codepage: str = None  # of userinpt.txt's text


def _end_record(f, size):
    """Entry count and central directory size from the end records, read before
    the zipfile module builds its list (which holds every entry in memory)."""
    # Without an archive comment (the tool writes none) the record is the last
    # 22 bytes; otherwise it is searched for in the last 64 KB.
    tail_size = min(size, 22)
    f.seek(size - tail_size)
    tail = f.read(tail_size)
    if not (tail.startswith(b"PK\x05\x06") and tail[20:22] == b"\0\0"):
        tail_size = min(size, 65535 + 22)
        f.seek(size - tail_size)
        tail = f.read(tail_size)
    at = tail.rfind(b"PK\x05\x06")
    if at < 0 or len(tail) - at < 22:
        raise FeedProblem("not a ZIP archive (no end of central directory record)")
    _, _, _, _, count, cd_size, _, _ = struct.unpack("<4s4H2LH", tail[at:at + 22])
    if count == 0xFFFF or cd_size == 0xFFFFFFFF:
        locator = at - 20
        if locator < 0 or tail[locator:locator + 4] != b"PK\x06\x07":
            raise FeedProblem("ZIP64 end record missing")
        (offset,) = struct.unpack("<Q", tail[locator + 8:locator + 16])
        if offset > size - 56:
            raise FeedProblem("ZIP64 end record out of the file")
        f.seek(offset)
        record = f.read(56)
        if record[:4] != b"PK\x06\x06":
            raise FeedProblem("ZIP64 end record damaged")
        count, cd_size = struct.unpack("<QQ", record[32:48])
    return count, cd_size


def check_limits(f, size):
    count, cd_size = _end_record(f, size)
    if count > MAX_ENTRIES:
        raise FeedProblem(f"too many entries ({count}, at most {MAX_ENTRIES} are read)")
    if cd_size > MAX_CENTRAL_DIRECTORY:
        raise FeedProblem("central directory too large")


def open_archive(source):
    """The stored archive (a path, or a file open for reading that stays the
    caller's) opened for reading after its limits were checked; raises
    FeedProblem."""
    archive = None
    try:
        if isinstance(source, (str, bytes, os.PathLike)):
            with open(source, "rb") as f:
                check_limits(f, f.seek(0, 2))
        else:
            check_limits(source, source.seek(0, 2))
            source.seek(0)
        archive = zipfile.ZipFile(source)
        total = 0
        for info in archive.infolist():
            total += info.file_size
            if total > MAX_TOTAL_SIZE:
                raise FeedProblem("entries too large together")
            if info.file_size > RATIO_FLOOR and info.file_size > MAX_RATIO * max(info.compress_size, 1):
                raise FeedProblem(f"entry {info.filename!r} is compressed beyond any real log (possible ZIP bomb)")
        return archive
    except FeedProblem:
        if archive is not None:
            archive.close()
        raise
    except (zipfile.BadZipFile, zipfile.LargeZipFile, OSError, ValueError, struct.error, EOFError) as e:
        if archive is not None:
            archive.close()
        raise FeedProblem(f"unreadable archive: {e}") from e


def read_entry(archive, info, limit):
    """An entry's bytes, at most `limit` of them decompressed; raises FeedProblem."""
    try:
        with archive.open(info) as stream:
            return stream.read(limit)
    except (zipfile.BadZipFile, zlib.error, NotImplementedError, RuntimeError, OSError, EOFError, ValueError) as e:
        raise FeedProblem(f"entry {info.filename!r} cannot be read: {e}") from e


def stream_entry(archive, info, chunk=65536):
    """Yields an entry's bytes in chunks; stops quietly if the entry breaks
    half-way (the download is then short, and the page says why)."""
    try:
        with archive.open(info) as stream:
            while True:
                data = stream.read(chunk)
                if not data:
                    return
                yield data
    except (zipfile.BadZipFile, zlib.error, NotImplementedError, RuntimeError, OSError, EOFError, ValueError):
        return


def parse_userinpt(text):
    """The sections of userinpt.txt: the [User] block as a dict, the [Versions]
    lines as pairs, the [Processes] program names in order."""
    user, versions, processes = {}, [], []
    section = None
    for line in text.split("\r\n"):
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
            continue
        key, equals, value = line.partition("=")
        if not equals:
            continue
        if section == "User":
            user.setdefault(key, value)
        elif section == "Versions":
            versions.append([key, value])
        elif section == "Processes":
            processes.append(value)
    return user, versions, processes


def read_feed(source, codepage_of=codepage.detect):
    """Everything the inbox keeps about a feed.zip (a path or an open file).
    userinpt.txt is read in the code page that `codepage_of` tells from its
    bytes. Never raises for bad archives: the problem is returned in
    Feed.problem."""
    feed = Feed()
    try:
        archive = open_archive(source)
    except FeedProblem as e:
        feed.problem = str(e)
        return feed
    with archive:
        try:
            infos = archive.infolist()
            feed.entries = [{"name": i.filename, "size": i.file_size, "packed": i.compress_size} for i in infos]
            userinpt = next((i for i in infos if i.filename.lower() == USERINPT), None)
            if userinpt is None:
                feed.problem = "the archive holds no userinpt.txt"
                return feed
            data = read_entry(archive, userinpt, MAX_USERINPT)
            feed.codepage = codepage_of(data)
            text = codepage.decode(data, feed.codepage)
            feed.user, feed.versions, feed.processes = parse_userinpt(text)
            feed.winver = dict(feed.versions).get("Winver")
        except FeedProblem as e:
            feed.problem = str(e)
    return feed
