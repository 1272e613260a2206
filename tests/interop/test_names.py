"""Names and times kvBackup must store and give back: folders written with ".",
"..", doubled backslashes; names the OEM code page cannot hold (with their
Unicode Path extra field, which Info-ZIP unzip and 7-Zip read too); names in
code page 932 whose second bytes are backslashes; and file times before 1980."""
import os
import subprocess
import unittest
import zipfile
import zlib

import kvinterop as kv

DOCS = {"docs/a.txt": b"alpha\n", "docs/sub/b.txt": b"bravo\n"}
UNICODE_PATH = 0x7075


def raw_name(info):
    """The stored bytes of a name without the UTF-8 flag (zipfile reads them as 437)."""
    return info.filename.encode("cp437")


class FolderSpellings(unittest.TestCase):
    """However the folder is written, the stored names hold no empty, "." or ".."
    component, and the restore gives every file back (exit 0)."""

    CASES = [
        # (folder to run in, folder argument, stored names)
        ("docs", ".", ["a.txt", "sub/b.txt"]),
        ("docs", ".\\", ["a.txt", "sub/b.txt"]),
        ("", "docs\\.", ["docs/a.txt", "docs/sub/b.txt"]),
        ("", "docs\\\\", ["docs/a.txt", "docs/sub/b.txt"]),
        ("", "docs/", ["docs/a.txt", "docs/sub/b.txt"]),
        ("other", "..\\docs", ["docs/a.txt", "docs/sub/b.txt"]),
        ("", "other\\..\\docs", ["docs/a.txt", "docs/sub/b.txt"]),
        ("", ".\\docs\\sub\\..", ["docs/a.txt", "docs/sub/b.txt"]),
        ("docs\\sub", "..\\..\\docs\\sub", ["docs/sub/b.txt"]),
    ]

    @classmethod
    def setUpClass(cls):
        cls.root = kv.scratch("folder-spellings")
        cls.kv = kv.KvBackup(os.path.join(cls.root, "logs"))

    def test_spellings(self):
        for i, (run_in, folder, names) in enumerate(self.CASES):
            with self.subTest(folder=folder, run_in=run_in):
                work = kv.fresh_dir(os.path.join(self.root, f"case{i}"))
                kv.write_tree(work, DOCS)
                os.makedirs(os.path.join(work, "other"))
                archive = kv.winpath(os.path.join(work, "x.zip"))
                cwd = os.path.join(work, *run_in.split("\\")) if run_in else work
                backup = self.kv.run("/b", archive, folder, cwd=cwd)
                self.assertEqual((backup.code, backup.dismissed), (0, 0), backup)
                with zipfile.ZipFile(os.path.join(work, "x.zip")) as z:
                    self.assertEqual(sorted(z.namelist()), names)
                restore = self.kv.run("/r", archive, "restored", cwd=work)
                self.assertEqual((restore.code, restore.dismissed), (0, 0), restore)
                files, _dirs = kv.snapshot(os.path.join(work, "restored"))
                self.assertEqual(sorted(files), names)
                for name in names:
                    self.assertEqual(files[name], DOCS["docs/" + name if not name.startswith("docs/") else name])


class OemLossyNames(unittest.TestCase):
    """Code page 1252 has characters that OEM code page 437 lacks: the stored
    name stays the OEM form, and a Unicode Path extra field carries the real
    name, for kvBackup, Info-ZIP unzip and 7-Zip alike."""

    LOSSY = {
        "src/\u20acuro.txt": b"euro\n",
        "src/\u201equoted\u201c/\u2030 per mille.txt": b"per mille\n",
        "src/caf\u00e9 \u2122": b"trade mark, no extension\n",
    }
    EXACT = {
        "src/caf\u00e9.txt": b"exact in 437\n",
        "src/plain.txt": b"plain\n",
    }

    @classmethod
    def setUpClass(cls):
        cls.root = kv.scratch("oem-lossy")
        cls.kv = kv.KvBackup(os.path.join(cls.root, "logs"))
        kv.write_tree(cls.root, dict(cls.LOSSY, **cls.EXACT))
        cls.archive = os.path.join(cls.root, "x.zip")
        cls.backup = cls.kv.run("/b", "x.zip", "src", cwd=cls.root)

    def setUp(self):
        self.assertEqual((self.backup.code, self.backup.dismissed), (0, 0), self.backup)

    def test_only_lossy_names_carry_the_field(self):
        with zipfile.ZipFile(self.archive) as z:
            infos = {i.filename: i for i in z.infolist()}
        self.assertEqual(len(infos), len(self.LOSSY) + len(self.EXACT))
        seen = set()
        for info in infos.values():
            self.assertEqual(info.flag_bits & 0x800, 0, info.filename)
            blocks = kv.extra_blocks(info.extra)
            if not blocks:
                exact = raw_name(info).decode("cp437")
                self.assertIn(exact, self.EXACT)
                seen.add(exact)
                continue
            self.assertEqual(list(blocks), [UNICODE_PATH], info.filename)
            field = blocks[UNICODE_PATH]
            self.assertEqual(field[0], 1)
            self.assertEqual(int.from_bytes(field[1:5], "little"), zlib.crc32(raw_name(info)))
            name = field[5:].decode("utf-8")
            self.assertIn(name, self.LOSSY)
            seen.add(name)
        self.assertEqual(seen, set(self.LOSSY) | set(self.EXACT))

    def test_kvbackup_restores_the_real_names(self):
        dest = kv.fresh_dir(os.path.join(self.root, "kv-restored"))
        result = self.kv.run("/r", kv.winpath(self.archive), kv.winpath(dest))
        self.assertEqual((result.code, result.dismissed), (0, 0), result)
        files, _dirs = kv.snapshot(dest)
        self.assertEqual(files, dict(self.LOSSY, **self.EXACT))

    def extracted_by(self, *command):
        dest = kv.fresh_dir(os.path.join(self.root, command[0] + "-restored"))
        subprocess.run([*command, self.archive], cwd=dest, check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, LC_ALL="C.UTF-8"))
        return kv.snapshot(dest)[0]

    def test_unzip_reads_the_field(self):
        files = self.extracted_by("unzip", "-q")
        for name, data in self.LOSSY.items():
            self.assertEqual(files.get(name), data, name)

    def test_7z_reads_the_field(self):
        files = self.extracted_by("7z", "x", "-bd")
        for name, data in self.LOSSY.items():
            self.assertEqual(files.get(name), data, name)


class CodePage932(unittest.TestCase):
    """Under code page 932 the second byte of 表 ソ 能 予 is 0x5C, the backslash:
    folders and files with them, at the end of a name, in a file without an
    extension and right before the closing quote of the command line, all come
    back."""

    FILES = {
        "\u8868 \u30bd\u8868/\u80fd.txt": b"nou\n",
        "\u8868 \u30bd\u8868/\u4e88": b"yo, no extension\n",
        "\u8868 \u30bd\u8868/\u30bd\u8868/data\u8868": b"deeper\n",
        "\u8868 \u30bd\u8868/\u30dd.txt": b"po: its second byte is '|'\n",
        "\u8868 \u30bd\u8868/\u80fd/\u4e88/x.txt": b"in folders that end in 0x5C\n",
    }
    FOLDER = "\u8868 \u30bd\u8868"  # with a blank, so Wine quotes it: ...表" on the command line

    @classmethod
    def setUpClass(cls):
        cls.root = kv.scratch("cp932")
        cls.kv = kv.KvBackup(os.path.join(cls.root, "logs"), locale="ja_JP.UTF-8")
        kv.write_tree(cls.root, cls.FILES)

    def round_trip(self, label, folder, dest_argument, prefix, below=""):
        """Backs folder up (names stored with prefix) and restores the archive
        to dest_argument(a fresh folder), where the files land below below."""
        archive = os.path.join(self.root, label + ".zip")
        backup = self.kv.run("/b", kv.winpath(archive), folder, cwd=self.root)
        self.assertEqual((backup.code, backup.dismissed), (0, 0), backup)
        with zipfile.ZipFile(archive) as z:
            names = sorted(raw_name(i).decode("cp932") for i in z.infolist())
        self.assertEqual(names, sorted(prefix + n for n in self.FILES))
        dest = kv.fresh_dir(os.path.join(self.root, label + "-restored"))
        restore = self.kv.run("/r", kv.winpath(archive), dest_argument(dest), cwd=self.root)
        self.assertEqual((restore.code, restore.dismissed), (0, 0), restore)
        files, _dirs = kv.snapshot(dest)
        self.assertEqual(files, {below + prefix + n: d for n, d in self.FILES.items()})

    def test_absolute_folder_before_a_closing_quote(self):
        self.round_trip("absolute", kv.winpath(os.path.join(self.root, self.FOLDER)), kv.winpath,
                        kv.stored_prefix(self.root))

    def test_relative_folder_with_a_trailing_backslash(self):
        self.round_trip("relative", self.FOLDER + "\\", kv.winpath, "")

    def test_destination_ending_in_a_double_byte_character(self):
        self.round_trip("destination", self.FOLDER, lambda d: kv.winpath(d) + "\\" + "\u4e88", "",
                        "\u4e88/")


class TimesBefore1980(unittest.TestCase):
    """A file time before 1980 in local time is stored as 1980-01-01 00:00:00,
    FILETIME 0 (1601-01-01 UTC) west of UTC included, where the conversion to
    local time fails."""

    def test_filetime_zero_west_of_utc(self):
        # The file system must hold 1601; tmpfs does, ext4 stops at 1901.
        candidates = [kv.scratch("times"), "/dev/shm"]
        for base in candidates:
            folder = os.path.join(base, "kv-times-src")
            kv.fresh_dir(folder)
            path = os.path.join(folder, "old.txt")
            with open(path, "wb") as f:
                f.write(b"old\n")
            filetime_zero = -11644473600
            os.utime(path, ns=(filetime_zero * 10**9, filetime_zero * 10**9))
            if os.stat(path).st_mtime == filetime_zero:
                break
            kv.fresh_dir(folder)
            os.rmdir(folder)
        else:
            self.skipTest("no file system here holds a time in 1601")
        try:
            with open(os.path.join(folder, "y1975.txt"), "wb") as f:
                f.write(b"1975\n")
            os.utime(os.path.join(folder, "y1975.txt"), (158000000, 158000000))
            work = kv.scratch("times-work")
            runner = kv.KvBackup(os.path.join(work, "logs"), env={"TZ": "EST5"})
            archive = os.path.join(work, "t.zip")
            result = runner.run("/b", kv.winpath(archive), kv.winpath(folder))
            self.assertEqual((result.code, result.dismissed), (0, 0), result)
            with zipfile.ZipFile(archive) as z:
                times = {os.path.basename(i.filename): i.date_time for i in z.infolist()}
            self.assertEqual(times, {"old.txt": (1980, 1, 1, 0, 0, 0), "y1975.txt": (1980, 1, 1, 0, 0, 0)})
        finally:
            kv.fresh_dir(folder)
            os.rmdir(folder)


if __name__ == "__main__":
    unittest.main()
