"""Names in every script and paths past 259 characters, under code pages 1252
and 932: kvBackup backs such a tree up from a Cyrillic folder argument and
restores it to a Cyrillic destination, exit 0 both ways, every file under its
exact name; Info-ZIP unzip, 7-Zip and Python's zipfile list the true names.
A name the OEM code page holds is stored in it, one the ANSI code page holds
but the OEM one lacks in OEM form with a Unicode Path extra field, and any
other in UTF-8 with flag bit 11.

And what does not change: the archive of a tree whose names the OEM code page
holds (or the ANSI one, with the extra field) is byte for byte what kvBackup
has always written; its SHA-256 is recorded below. The bytes of the deflated
data depend on zlib, so another zlib needs the values made anew: run
UnchangedArchives with KV_BACKUP_EXE naming the program of the commit before
a change, then with the new one."""
import calendar
import hashlib
import os
import subprocess
import unittest
import zipfile
import zlib

import kvinterop as kv

TIME = calendar.timegm((2024, 5, 17, 10, 20, 30))
READ_ONLY, HIDDEN = 0x1, 0x2
UTF8_FLAG = 0x800
UNICODE_PATH = 0x7075

CODE_PAGES = {
    # code page: (Unix locale of the Wine programs, ANSI, OEM)
    "1252": (None, "cp1252", "cp437"),
    "932": ("ja_JP.UTF-8", "cp932", "cp932"),
}


def data_for(name, size):
    seed = zlib.crc32(name.encode("utf-8"))
    chunk = bytes((seed >> (8 * (i % 4)) ^ i * 7) & 0xFF for i in range(251))
    text = (name.encode("utf-8") + b" - a line of text that repeats\n") * (size // 40 + 1)
    return (chunk + text)[:size]


def write(root, files, attributes=None):
    """files: relative '/' path -> bytes, all with TIME; attributes: path -> bits."""
    for rel, data in files.items():
        path = os.path.join(root, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (TIME, TIME))
        bits = (attributes or {}).get(rel, 0)
        if bits & HIDDEN:
            os.setxattr(path, "user.DOSATTRIB", b"0x2")
        if bits & READ_ONLY:
            os.chmod(path, 0o444)


# Trees of names the code pages hold, and the SHA-256 of their archives as
# kvBackup wrote them before names outside the code pages could be stored.
UNCHANGED = {
    "1252": (
        {
            "src/plain.txt": b"plain\n",
            "src/empty.txt": b"",
            "src/caf\u00e9/\u00c4rger \u00fc\u00df.txt": data_for("caf\u00e9", 3000),
            "src/caf\u00e9/big.dat": data_for("big", 300000),
            "src/\u20acuro \u2122.txt": b"euro: in 1252, not in 437\n",
            "src/sub/deep/read-only.txt": b"read-only\n",
            "src/sub/hidden.txt": b"hidden\n",
        },
        {"src/sub/deep/read-only.txt": READ_ONLY, "src/sub/hidden.txt": HIDDEN},
        "608832cd71174e47ee16ddacbfc08cefd964c935aa1c10dc829be8d53913f51d",
    ),
    "932": (
        {
            "src/plain.txt": b"plain\n",
            "src/\u8868 \u30bd\u8868/\u80fd.txt": data_for("nou", 5000),
            "src/\u65e5\u672c\u8a9e.txt": b"nihongo\n",
            "src/\u041e\u0442\u0447\u0451\u0442 \u03c3\u03b7\u03bc.txt": b"Cyrillic and Greek are in 932\n",
            "src/\u4e88/big.dat": data_for("big", 300000),
        },
        {"src/plain.txt": READ_ONLY},
        "daf171c1b4913b0400f999287cb24a6a58bb24ff60eacc67cbc704d780036df4",
    ),
}

# The tree of names in every script: Cyrillic, Greek, Chinese, Japanese, emoji,
# combining marks, letters of both code pages, and a chain of folders that takes
# the paths well past 259 characters.
DEEP = "/".join(["\u0416" * 40 + "-%d" % i for i in range(8)])
UNICODE_FILES = {
    "\u041e\u0442\u0447\u0451\u0442 \u0437\u0430 \u043c\u0430\u0439.txt": data_for("otchet", 2000),
    "\u8bf4\u660e.txt": b"shuoming\n",
    "\u03c3\u03b7\u03bc\u03b5\u03b9\u03ce\u03c3\u03b5\u03b9\u03c2.txt": b"simeioseis\n",
    "party \U0001f600.txt": b"emoji\n",
    "\u65e5\u672c\u8a9e/\u30d5\u30a1\u30a4\u30eb \u8868.txt": data_for("nihongo", 70000),
    "e\u0301te\u0301 combin\u00e9.txt": b"combining marks\n",
    "caf\u00e9 plain.txt": b"in 1252 and 437\n",
    "\u20acuro.txt": b"euro\n",
    DEEP + "/\u6df1\u3044 \U0001f600 deep file.txt": data_for("deep", 100000),
    DEEP + "/\u0394\u03b5\u03bb\u03c4\u03b1/\u0430.txt": b"a\n",
}
FOLDER = "\u0414\u043e\u043a\u0443\u043c\u0435\u043d\u0442\u044b"        # Документы
DESTINATION = "\u0412\u043e\u0441\u0441\u0442\u0430\u043d\u043e\u0432\u043b\u0435\u043d\u043e"  # Восстановлено


def holds(codec, text):
    try:
        text.encode(codec)
        return True
    except UnicodeEncodeError:
        return False


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class UnchangedArchives(unittest.TestCase):
    """Names the OEM code page holds are stored exactly as before: the archive
    of such a tree has the recorded SHA-256."""

    def check(self, cp):
        locale, _ansi, _oem = CODE_PAGES[cp]
        files, attributes, want = UNCHANGED[cp]
        root = kv.scratch("unchanged-" + cp)
        write(root, files, attributes)
        runner = kv.KvBackup(os.path.join(root, "logs"), locale=locale)
        result = runner.run("/b", "x.zip", "src", cwd=root)
        self.assertEqual((result.code, result.dismissed), (0, 0), result)
        with zipfile.ZipFile(os.path.join(root, "x.zip")) as z:
            self.assertEqual(len(z.infolist()), len(files))
            self.assertFalse(any(i.flag_bits & UTF8_FLAG for i in z.infolist()))
        self.assertEqual(sha256(os.path.join(root, "x.zip")), want)

    def test_code_page_1252(self):
        self.check("1252")

    def test_code_page_932(self):
        self.check("932")


class NamesInEveryScript(unittest.TestCase):
    def check(self, cp):
        locale, ansi, oem = CODE_PAGES[cp]
        root = kv.scratch("every-script-" + cp)
        files = {FOLDER + "/" + rel: data for rel, data in UNICODE_FILES.items()}
        write(root, files)
        self.assertGreater(max(len(kv.winpath(os.path.join(root, rel))) for rel in files), 300)
        runner = kv.KvBackup(os.path.join(root, "logs"), locale=locale)
        archive = os.path.join(root, "x.zip")

        # A Cyrillic folder argument, absolute, with the paths below it past 259.
        backup = runner.run("/b", kv.winpath(archive), kv.winpath(os.path.join(root, FOLDER)))
        self.assertEqual((backup.code, backup.dismissed), (0, 0), backup)
        prefix = kv.stored_prefix(root)
        expected = {prefix + rel for rel in files}

        # The stored form of each name.
        with zipfile.ZipFile(archive) as z:
            infos = z.infolist()
        self.assertEqual(len(infos), len(files))
        seen = set()
        for info in infos:
            blocks = kv.extra_blocks(info.extra)
            if info.flag_bits & UTF8_FLAG:
                name = info.filename
                self.assertFalse(holds(ansi, name), name)
                self.assertEqual(blocks, {}, name)
                self.assertEqual((info.create_system, info.create_version), (10, 20), name)
            else:
                raw = info.filename.encode("cp437")
                if UNICODE_PATH in blocks:
                    field = blocks[UNICODE_PATH]
                    self.assertEqual(int.from_bytes(field[1:5], "little"), zlib.crc32(raw))
                    name = field[5:].decode("utf-8")
                    self.assertTrue(holds(ansi, name) and not holds(oem, name), name)
                else:
                    name = raw.decode(oem)
                    self.assertTrue(holds(oem, name), name)
                    self.assertEqual(blocks, {}, name)
            seen.add(name)
        self.assertEqual(seen, expected)

        # What other tools list: the true names. The names stored in code page
        # 932 need a reader told so (zipfile's metadata_encoding; this unzip and
        # 7-Zip take no such hint here); zipfile reads no Unicode Path field.
        beyond_oem = {n for n in expected if not holds(oem, n)}
        beyond_ansi = {n for n in expected if not holds(ansi, n)}
        env = dict(os.environ, LC_ALL="C.UTF-8")
        options = {"1252": None, "932": oem}[cp]
        listing = subprocess.run(["unzip", "-l", archive], capture_output=True, check=True, env=env)
        lines = listing.stdout.decode("utf-8", errors="replace").splitlines()
        rule = [i for i, line in enumerate(lines) if line.startswith("---------")]
        unzip_names = {line.split(None, 3)[3] for line in lines[rule[0] + 1:rule[1]]}
        self.assertLessEqual(beyond_oem, unzip_names)  # this unzip is told no code page
        seven = subprocess.run(["7z", "l", "-slt", archive], capture_output=True, check=True, env=env)
        seven_names = {line[len("Path = "):] for line in seven.stdout.decode("utf-8", errors="replace").splitlines()
                       if line.startswith("Path = ")}
        self.assertLessEqual(expected if cp == "1252" else beyond_oem, seven_names)
        with zipfile.ZipFile(archive, metadata_encoding=options) as z:
            python_names = set(z.namelist())
        self.assertLessEqual(beyond_ansi if cp == "1252" else expected, python_names)

        # The restore to a Cyrillic destination: every file under its name.
        dest = os.path.join(root, DESTINATION)
        restore = runner.run("/r", kv.winpath(archive), kv.winpath(dest))
        self.assertEqual((restore.code, restore.dismissed), (0, 0), restore)
        restored, _dirs = kv.snapshot(dest)
        self.assertEqual(set(restored), expected)
        for rel, data in files.items():
            self.assertEqual(restored[prefix + rel], data, rel)

        # The same archive restored over what it restored: everything is kept.
        again = runner.run("/r", kv.winpath(archive), kv.winpath(dest))
        self.assertEqual((again.code, again.dismissed), (0, 0), again)
        self.assertEqual(kv.snapshot(dest)[0], restored)

    def test_code_page_1252(self):
        self.check("1252")

    def test_code_page_932(self):
        self.check("932")


if __name__ == "__main__":
    unittest.main()
