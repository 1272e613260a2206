"""Reading a received feed.zip without trusting it.

The archive is only ever read in place: its entries are listed, userinpt.txt is
read into memory (bounded), and single entries are streamed to the support team
on request. Nothing is unpacked onto disk, so an entry's name never becomes a
path. Limits are checked on the archive's own records before anything is
decompressed; an archive that breaks them, or cannot be read at all, is kept as
it came and marked with the reason.
"""
import dataclasses
import io
import os
import struct
import zipfile
import zlib

from . import codepage

MAX_ENTRIES = 256
MAX_CENTRAL_DIRECTORY = 1 << 20
MAX_NAME = 260  # bytes of an entry's name: a Windows path has at most 259 characters
MAX_EXTRA = 1024  # bytes of an entry's extra field and comment together
MAX_TOTAL_SIZE = 512 << 20  # uncompressed, all entries together
MAX_RATIO = 100  # uncompressed : compressed, for entries above RATIO_FLOOR
RATIO_FLOOR = 1 << 20
MAX_USERINPT = 1 << 20
SMALL = 1 << 20  # bytes of an archive read into memory whole

USERINPT = "userinpt.txt"
SCREENSHOT = "sshot.jpg"


class FeedProblem(Exception):
    pass


@dataclasses.dataclass
class Feed:
    problem: str = None  # None when the archive was read
    unreadable: bool = False  # its directory could not be read (or broke a limit): nothing was listed
    entries: list = dataclasses.field(default_factory=list)  # dicts: name, size, packed
    user: dict = dataclasses.field(default_factory=dict)  # the [User] block
    versions: list = dataclasses.field(default_factory=list)  # [key, value] pairs of [Versions]
    processes: list = dataclasses.field(default_factory=list)  # program names of [Processes]
    winver: str = None
    codepage: str = None  # of userinpt.txt's text


def check_limits(f):
    """Checks the central directory that zipfile will read, before it reads it
    (it builds an object for every entry): found under zipfile's own rules (the
    end record, searched for behind a comment, and a ZIP64 locator and record
    wherever one stands before it, whatever the end record's count says), and
    walked record by record as zipfile walks it, by its byte size and not by
    any count a record claims. Raises FeedProblem."""
    try:
        end = zipfile._EndRecData(f)
    except OSError:
        end = None
    if not end:
        raise FeedProblem("not a ZIP archive (no end of central directory record)")
    cd_size = end[zipfile._ECD_SIZE]
    if cd_size > MAX_CENTRAL_DIRECTORY:
        raise FeedProblem("central directory too large")
    start = end[zipfile._ECD_LOCATION] - cd_size
    if end[zipfile._ECD_SIGNATURE] == zipfile.stringEndArchive64:
        start -= zipfile.sizeEndCentDir64 + zipfile.sizeEndCentDir64Locator
    if start < 0:
        raise FeedProblem("unreadable archive: bad offset for central directory")
    f.seek(start)
    directory = f.read(cd_size)
    at = count = 0
    while at < cd_size:
        if count == MAX_ENTRIES:
            raise FeedProblem(f"too many entries (more than {MAX_ENTRIES}; at most {MAX_ENTRIES} are read)")
        record = directory[at:at + 46]
        if len(record) != 46 or record[:4] != zipfile.stringCentralDir:
            raise FeedProblem("unreadable archive: damaged central directory")
        name, extra, comment = struct.unpack("<3H", record[28:34])
        if name > MAX_NAME:
            raise FeedProblem("an entry's name is too long")
        if extra + comment > MAX_EXTRA:
            raise FeedProblem("an entry's extra field or comment is too long")
        at += 46 + name + extra + comment
        count += 1


def open_archive(source):
    """The stored archive (a path, or a file open for reading that stays the
    caller's) opened for reading after its limits were checked; raises
    FeedProblem."""
    archive = None
    try:
        if isinstance(source, (str, bytes, os.PathLike)):
            with open(source, "rb") as f:
                check_limits(f)
        else:
            check_limits(source)
            source.seek(0)
        archive = zipfile.ZipFile(source)
        total = 0
        for info in archive.infolist():
            # The sizes are the directory's claims: a packed size must fit in
            # the bytes that are there, so that the ratio below means something.
            if info.header_offset + info.compress_size > archive.start_dir:
                raise FeedProblem(f"entry {info.filename!r} claims more packed bytes than the archive holds")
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
    except (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError, OSError, ValueError, struct.error,
            EOFError) as e:
        if archive is not None:
            archive.close()
        raise FeedProblem(f"unreadable archive: {e}") from e


def open_small(path):
    """A stored archive as a file to read: one of up to SMALL bytes is read
    into memory at once, so that its records and entries are read without a
    system call each (in a thread, each is a wait for the interpreter lock)."""
    f = open(path, "rb")
    if os.fstat(f.fileno()).st_size > SMALL:
        return f
    with f:
        return io.BytesIO(f.read())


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
        feed.unreadable = True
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
