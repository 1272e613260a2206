"""Random folder trees from a small grammar of the cases that are hard for a
backup: folder spellings on the command line, paths past 259 characters,
letters of code pages 1252 and 932 (second bytes that look like backslashes),
names the OEM code page cannot hold, names in every script that the ANSI code
page cannot hold at all (Cyrillic, Greek, Chinese, Japanese, Thai, Hebrew,
emoji, combining marks), empty files and folders, read-only, hidden and system files, and times at
and beyond both ends of the DOS range. Each tree comes with what a backup and
a restore through kvBackup must give.

Used by test_round_trip_property.py (fixed seeds, a few hundred files per code
page) and by bench/run-names-roundtrip (many more)."""
import calendar
import os
import random
import zipfile
import zlib

import kvinterop as kv

# How long the trees' paths grow, in characters: well past the 259 of MAX_PATH
# (kvBackup works with "\\?\" paths). KV_PROPERTY_PATH_LIMIT sets another limit.
MAX_FILE_PATH = int(os.environ.get("KV_PROPERTY_PATH_LIMIT", "420"))
MAX_FOLDER_PATH = MAX_FILE_PATH - 12

CODE_PAGES = {
    # The Wine locale, the ANSI and OEM code pages, and letters by kind.
    "1252": {
        "locale": None,  # C.UTF-8: ANSI 1252, OEM 437
        "ansi": "cp1252",
        "oem": "cp437",
        "plain": "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_()+,;=[]{}'!#$%&@^~",
        "letters": "\u00e9\u00c4\u00fc\u00f6\u00df\u00f1\u00c7\u00e5\u00bd\u00b5",  # in both 1252 and 437
        "lossy": "\u20ac\u201e\u2030\u2122\u0161\u0152\u017e\u201c\u2013\u00b8\u00be",  # in 1252, not in 437
        "hard": "",
        # In neither: Thai, Cyrillic, Hebrew, Greek, Chinese, Japanese, emoji, and
        # a letter with a combining mark.
        "foreign": ["\u0e01", "\u0416", "\u05d0", "\u03c3", "\u8bf4", "\u3042", "\U0001f600", "e\u0301"],
    },
    "932": {
        "locale": "ja_JP.UTF-8",  # ANSI and OEM 932
        "ansi": "cp932",
        "oem": "cp932",
        "plain": "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_()+,;=[]{}'!#$%&@^~",
        "letters": "\u3042\u3044\u30a2\u30a4\u6f22\u5b57\u65e5\u672c\uff71\uff72",
        "lossy": "",
        # Second byte 0x5C (表 ソ 能 予 十 申) or 0x7C (ポ).
        "hard": "\u8868\u30bd\u80fd\u4e88\u5341\u7533\u30dd",
        "foreign": ["\u0e01", "\u05d0", "\u20ac", "\u8bf4", "\U0001f600", "e\u0301", "\u00e9"],
    },
}

# How the folder to back up may be written: (run in, argument, stored prefix).
SPELLINGS = [
    ("", "src", "src/"),
    ("", "src\\", "src/"),
    ("", ".\\src", "src/"),
    ("", "src\\.", "src/"),
    ("", "src\\\\", "src/"),
    ("", "nowhere\\..\\src", "src/"),
    ("", "src/", "src/"),
    ("src", ".", ""),
    ("src", "..\\src", "src/"),
]

DOS_FIRST = calendar.timegm((1980, 1, 1, 0, 0, 0))
DOS_LAST = calendar.timegm((2107, 12, 31, 23, 59, 58))
SPECIAL_TIMES = [
    DOS_FIRST, DOS_FIRST + 1, DOS_LAST, DOS_LAST + 1,
    DOS_FIRST - 1, calendar.timegm((1975, 6, 1, 12, 0, 0)), 0,                 # before: 1980-01-01 00:00:00
    calendar.timegm((2108, 1, 1, 0, 0, 0)), calendar.timegm((2200, 7, 4, 1, 2, 3)),  # after: 2107-12-31 23:59:58
]

READ_ONLY, HIDDEN, SYSTEM = 0x1, 0x2, 0x4


def dos_time(mtime):
    """The modification time a restore gives back (TZ=UTC): even seconds, clamped."""
    mtime = max(DOS_FIRST, min(int(mtime), DOS_LAST + 1))
    return mtime - mtime % 2


class Tree:
    """One generated tree below root/src: files maps the relative '/' path of
    each file to (data, mtime, attributes); stored says which of them a backup
    must store (all but the dot-names)."""

    def __init__(self, cp, seed, files_wanted, work):
        """work: the folder round_trip will use (its Windows path sets how long
        the paths below it may be)."""
        self.cp = CODE_PAGES[cp]
        self.rng = random.Random(seed)
        self.files = {}
        self.stored = set()
        self.empty_folders = set()
        self.skipped = set()            # dot-names, left out by the backup
        self.folded = {}                # per folder: case-folded names in use
        self.spelling = self.rng.choice(SPELLINGS)
        self.unstorable = False
        self.with_foreign = self.rng.random() < 0.8  # most trees hold names the code pages lack
        # The longer of the source folder (work\src) and where the files come
        # back (work\o\src, or work\o when the names begin below src).
        base = self.ansi_length(kv.winpath(work))
        self.root_length = max(base + 4, base + 2 + (4 if self.spelling[2] else 0))
        self._grow(files_wanted)

    def ansi_length(self, text):
        return len(text.encode("utf-16-le")) // 2  # the length as the wide file functions count it

    def _token(self):
        r = self.rng.random()
        cp = self.cp
        if r < 0.45 or not cp["letters"]:
            pool = cp["plain"]
        elif r < 0.65:
            pool = cp["letters"]
        elif r < 0.85 and (cp["lossy"] or cp["hard"]):
            pool = cp["lossy"] + cp["hard"]
        else:
            pool = cp["plain"] + cp["letters"] + cp["lossy"] + cp["hard"]
        return "".join(self.rng.choice(pool) for _ in range(self.rng.randint(1, 6)))

    def _name(self, folder, for_file, foreign=False):
        """A fresh name for folder (a relative '/' path or ""): tokens with inner
        blanks and dots, perhaps an extension, perhaps ending in a hard letter."""
        for _ in range(100):
            parts = [self._token() for _ in range(self.rng.randint(1, 3))]
            name = self.rng.choice([" ", ".", "-", ""]).join(parts)
            if self.cp["hard"] and self.rng.random() < 0.3:
                name += self.rng.choice(self.cp["hard"])  # a name that ends in a 0x5C or 0x7C byte
            if for_file and self.rng.random() < 0.6:
                name += self.rng.choice([".txt", ".dat", ".tar.gz", ".b"])
            if foreign:
                cut = self.rng.randint(0, len(name))
                name = name[:cut] + self.rng.choice(self.cp["foreign"]) + name[cut:]
            name = name.strip(" .")
            if not name or name.startswith("-"):
                continue
            used = self.folded.setdefault(folder, set())
            if name.casefold() in used:
                continue
            used.add(name.casefold())
            return name
        raise RuntimeError("no fresh name")

    def _fits(self, rel, limit):
        return self.root_length + 1 + self.ansi_length(rel.replace("/", "\\")) <= limit

    def _grow(self, files_wanted):
        folders = [""]
        while len(self.files) < files_wanted:
            r = self.rng.random()
            parent = self.rng.choice(folders)
            if r < 0.25:
                # A new folder, sometimes a long chain of them toward the limit.
                depth = self.rng.choice([1, 1, 1, 2, 3, 12])
                for _ in range(depth):
                    name = self._name(parent, False, self.with_foreign and self.rng.random() < 0.15)
                    rel = (parent + "/" if parent else "") + name
                    if not self._fits(rel, MAX_FOLDER_PATH):
                        break
                    folders.append(rel)
                    self.empty_folders.add(rel)
                    parent = rel
                continue
            foreign = self.with_foreign and 0.85 < r <= 0.95
            name = self._name(parent, True, foreign)
            if r > 0.97 and not foreign:
                name = "." + name  # a dot-name: never stored
            rel = (parent + "/" if parent else "") + name
            if not self._fits(rel, MAX_FILE_PATH):
                # Fill the room that is left with one long name instead.
                room = MAX_FILE_PATH - self.root_length - 1 - self.ansi_length(parent.replace("/", "\\")) - 1
                if room < 8:
                    continue
                name = self.rng.choice(self.cp["plain"][:26]) * min(room, 200)
                if name.casefold() in self.folded.setdefault(parent, set()):
                    continue
                self.folded[parent].add(name.casefold())
                rel = (parent + "/" if parent else "") + name
                foreign = False
            size = self.rng.choice([0, 0, 1, 17, 100, 1000, 5000, 70000])
            data = bytes(self.rng.getrandbits(8) for _ in range(min(size, 64))) * (size // 64 + 1)
            data = data[:size]
            if self.rng.random() < 0.35:
                mtime = self.rng.choice(SPECIAL_TIMES)
            else:
                mtime = self.rng.randint(DOS_FIRST, DOS_LAST)
            attributes = self.rng.choice([0, 0, 0, READ_ONLY, HIDDEN, SYSTEM, HIDDEN | SYSTEM,
                                          READ_ONLY | HIDDEN])
            self.files[rel] = (data, mtime, attributes)
            for i in range(len(rel.split("/")) - 1):
                self.empty_folders.discard("/".join(rel.split("/")[:i + 1]))
            if any(p.startswith(".") for p in rel.split("/")):
                self.skipped.add(rel)
            else:
                self.stored.add(rel)

    def write(self, root):
        """Creates the tree below root/src."""
        src = os.path.join(root, "src")
        for rel in sorted(self.empty_folders):
            os.makedirs(os.path.join(src, *rel.split("/")), exist_ok=True)
        for rel, (data, mtime, attributes) in self.files.items():
            path = os.path.join(src, *rel.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (mtime, mtime))
            if attributes & (HIDDEN | SYSTEM):
                os.setxattr(path, "user.DOSATTRIB", b"0x%x" % (attributes & (HIDDEN | SYSTEM)))
            if attributes & READ_ONLY:
                os.chmod(path, 0o444)


def attributes_of(path):
    """READ_ONLY, HIDDEN and SYSTEM of a file as Wine keeps them."""
    attributes = 0 if os.stat(path).st_mode & 0o222 else READ_ONLY
    try:
        attributes |= int(os.getxattr(path, "user.DOSATTRIB").split(b"\0")[0], 16) & (HIDDEN | SYSTEM)
    except OSError:
        pass
    return attributes


def stored_names(archive, oem):
    """The names of an archive as the restore reads them: UTF-8 by flag or by a
    Unicode Path field whose CRC matches, otherwise the OEM name."""
    names = []
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            if info.flag_bits & 0x800:
                names.append(info.filename)
                continue
            raw = info.filename.encode("cp437")
            name = raw.decode(oem)
            extra, i = info.extra, 0
            while i + 4 <= len(extra):
                ident = int.from_bytes(extra[i:i + 2], "little")
                size = int.from_bytes(extra[i + 2:i + 4], "little")
                block = extra[i + 4:i + 4 + size]
                if ident == 0x7075 and block[:1] == b"\x01" and \
                        int.from_bytes(block[1:5], "little") == zlib.crc32(raw):
                    name = block[5:].decode("utf-8")
                i += 4 + size
            names.append(name)
    return names


def round_trip(runner, tree, work):
    """Backs tree up and restores it through kvBackup; returns a list of what
    differs from what the two runs must give (empty when all is well)."""
    kv.fresh_dir(work)
    tree.write(work)
    problems = []
    run_in, folder, prefix = tree.spelling
    cwd = os.path.join(work, run_in) if run_in else work
    archive = os.path.join(work, "t.zip")
    backup = runner.run("/b", kv.winpath(archive), folder, cwd=cwd)
    want = 2 if tree.unstorable else 0
    if (backup.code, backup.dismissed) != (want, 0):
        problems.append(f"backup of {folder!r}: exit {backup.code} (dismissed {backup.dismissed}), not {want}")
    expected_names = sorted(prefix + rel for rel in tree.stored)
    names = sorted(stored_names(archive, tree.cp["oem"]))
    if names != expected_names:
        problems.append(f"stored names differ: extra {sorted(set(names) - set(expected_names))[:5]}, "
                        f"missing {sorted(set(expected_names) - set(names))[:5]}")
    dest = os.path.join(work, "o")
    restore = runner.run("/r", kv.winpath(archive), kv.winpath(dest), cwd=work)
    if (restore.code, restore.dismissed) != (0, 0):
        problems.append(f"restore: exit {restore.code} (dismissed {restore.dismissed}), not 0")
    restored = os.path.join(dest, *prefix.split("/")) if prefix else dest
    files, dirs = kv.snapshot(restored) if os.path.isdir(restored) else ({}, set())
    if set(files) != tree.stored:
        problems.append(f"restored files differ: extra {sorted(set(files) - tree.stored)[:5]}, "
                        f"missing {sorted(tree.stored - set(files))[:5]}")
    if dirs != kv.parents(tree.stored):
        problems.append(f"restored folders differ: extra {sorted(dirs - kv.parents(tree.stored))[:5]}")
    for rel in sorted(tree.stored & set(files)):
        data, mtime, attributes = tree.files[rel]
        path = os.path.join(restored, *rel.split("/"))
        if files[rel] != data:
            problems.append(f"{rel!r}: contents differ")
        got = os.stat(path).st_mtime
        if abs(got - dos_time(mtime)) >= 2 or got % 2:
            problems.append(f"{rel!r}: time {got}, not {dos_time(mtime)} (from {mtime})")
        if attributes_of(path) != attributes:
            problems.append(f"{rel!r}: attributes {attributes_of(path):#x}, not {attributes:#x}")
    return problems
