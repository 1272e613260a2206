"""Archives written by kvBackup /b, read by other ZIP readers: Info-ZIP unzip,
7-Zip, bsdtar (libarchive) and Python's zipfile. Checks the stored names, the
header fields and the data of every entry, for archives deflated in one stream
per file (one thread) and in chunks on a pool of threads."""
import hashlib
import os
import random
import shutil
import subprocess
import time
import unittest
import zipfile

import kvinterop as kv

BASE_TIME = 1623764727  # 2021-06-15 13:45:27 UTC, an odd second

# Relative to the folder kvBackup runs in; names with a component that begins
# with a dot must not reach the archive.
FILES = {
    "src/a.txt": b"alpha\r\n",
    "src/empty.txt": b"",
    "src/nested/b.txt": b"bravo\n" * 10,
    "src/nested/deeper/deepest/n.txt": b"deep inside\n",
    "src/big/compressible.txt": b"".join(b"line %06d of a file that deflates well\n" % i for i in range(80000)),
    "src/big/random.bin": random.Random(1).randbytes(1 << 20),
    "src/caf\u00e9.txt": "caf\u00e9 au lait\n".encode("utf-8"),
    "src/\u00c4rger.txt": b"trouble\n",
    "src/\u00dcber/inner.txt": b"inside a folder with a non-ASCII name\n",
    "src/readonly.txt": b"read-only under Windows\n",
    "src/.dotfile": b"left out\n",
    "src/.dotdir/inner.txt": b"left out with its folder\n",
    "src/nested/.hidden": b"left out\n",
    "src/nested/.git/config": b"[core]\n",
    "src/nested/deeper/.x/y/z.txt": b"left out\n",
}
MTIMES = {rel: BASE_TIME + i * 7919 for i, rel in enumerate(sorted(FILES))}
EXPECTED = {rel: data for rel, data in FILES.items() if not any(p.startswith(".") for p in rel.split("/"))}
READ_ONLY = "src/readonly.txt"
# Stored names are in the OEM code page (437): no UTF-8 flag, these bytes.
OEM_NAMES = {
    "src/caf\u00e9.txt": b"src/caf\x82.txt",
    "src/\u00c4rger.txt": b"src/\x8erger.txt",
    "src/\u00dcber/inner.txt": b"src/\x9aber/inner.txt",
}


class ReadByOthers:
    """The checks; each subclass makes its archive with other deflate threads."""

    SCRATCH = None
    ENV = {}

    @classmethod
    def setUpClass(cls):
        cls.root = kv.scratch(cls.SCRATCH)
        cls.kv = kv.KvBackup(os.path.join(cls.root, "logs"), env=cls.ENV)
        kv.write_tree(cls.root, FILES, MTIMES)
        os.chmod(os.path.join(cls.root, READ_ONLY), 0o444)  # Wine: FILE_ATTRIBUTE_READONLY
        cls.archive = os.path.join(cls.root, "out.zip")
        cls.result = cls.kv.run("/b", "out.zip", "src", cwd=cls.root)

    def setUp(self):
        self.assertEqual(self.result.code, 0, self.result)
        self.assertEqual(self.result.dismissed, 0, self.result)

    def tool(self, *args):
        """Runs a Linux ZIP tool; its output goes to a log file."""
        log = os.path.join(self.root, "logs", os.path.basename(args[0]) + ".log")
        self.assertIsNotNone(shutil.which(args[0]), f"{args[0]} is not installed (scripts/setup installs it)")
        with open(log, "wb") as out:
            code = subprocess.run(args, cwd=self.root, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT, timeout=120).returncode
        with open(log, "rb") as f:
            return code, f.read().decode("utf-8", "replace")

    def test_unzip_tests_it(self):
        code, output = self.tool("unzip", "-t", self.archive)
        self.assertEqual(code, 0, output)

    def test_7z_tests_it(self):
        code, output = self.tool("7z", "t", self.archive)
        self.assertEqual(code, 0, output)

    def test_bsdtar_reads_it(self):
        code, output = self.tool("bsdtar", "-tvf", self.archive)
        self.assertEqual(code, 0, output)
        out = os.path.join(self.root, "bsdtar-out")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        code, output = self.tool("bsdtar", "-xf", self.archive, "-C", out)
        self.assertEqual(code, 0, output)
        for rel, data in EXPECTED.items():
            if rel.isascii():
                with open(os.path.join(out, rel), "rb") as f:
                    self.assertEqual(f.read(), data, rel)

    def test_zipfile_tests_it_and_reads_every_entry(self):
        with zipfile.ZipFile(self.archive) as z:
            self.assertIsNone(z.testzip())
            for info in z.infolist():
                self.assertEqual(z.read(info), EXPECTED[info.filename], info.filename)

    def test_names_are_the_files_without_dot_names(self):
        with zipfile.ZipFile(self.archive) as z:
            names = z.namelist()
        self.assertEqual(len(names), len(set(names)), names)
        self.assertEqual(set(names), set(EXPECTED))

    def test_names_are_stored_in_the_oem_code_page(self):
        with zipfile.ZipFile(self.archive) as z:
            for info in z.infolist():
                self.assertEqual(info.flag_bits & 0x800, 0, info.filename)
                expected = OEM_NAMES[info.filename] if info.filename in OEM_NAMES else info.filename.encode("ascii")
                self.assertEqual(info.filename.encode("cp437"), expected)

    def test_entry_fields(self):
        with zipfile.ZipFile(self.archive) as z:
            infos = z.infolist()
        for info in infos:
            with self.subTest(name=info.filename):
                mtime = os.stat(os.path.join(self.root, info.filename)).st_mtime
                self.assertEqual(info.create_version, 20)
                self.assertEqual(info.create_system, 0)  # MS-DOS / Windows attributes
                self.assertEqual(info.extract_version, 20)
                self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED)
                self.assertEqual(info.flag_bits, 0)
                self.assertEqual(info.date_time, kv.dos_date_time(mtime))
                # The Windows attributes: archive, and read-only where the file is.
                attributes = 0x21 if info.filename == READ_ONLY else 0x20
                self.assertEqual(info.external_attr, attributes, hex(info.external_attr))
                self.assertEqual(info.internal_attr, 0)
                self.assertEqual(info.extra, b"")
                self.assertEqual(info.comment, b"")
                self.assertEqual(info.file_size, len(EXPECTED[info.filename]))

    def test_sizes_follow_the_data(self):
        with zipfile.ZipFile(self.archive) as z:
            text = z.getinfo("src/big/compressible.txt")
            noise = z.getinfo("src/big/random.bin")
        self.assertLess(text.compress_size, text.file_size // 10)
        self.assertLessEqual(noise.compress_size, noise.file_size + noise.file_size // 1000 + 64)

    def test_full_path_names_leave_out_the_drive(self):
        # kvBackup /b Z:\...\full.zip Z:\...\src stores the path less "Z:\".
        result = self.kv.run("/b", kv.winpath(os.path.join(self.root, "full.zip")),
                             kv.winpath(os.path.join(self.root, "src")))
        self.assertEqual((result.code, result.dismissed), (0, 0), result)
        prefix = kv.stored_prefix(self.root)
        with zipfile.ZipFile(os.path.join(self.root, "full.zip")) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(set(z.namelist()), {prefix + rel for rel in EXPECTED})


class SameBytesAsBefore(unittest.TestCase):
    """An archive of an ordinary tree is byte for byte what earlier versions
    wrote: no ZIP64 record, extra field or version 45 where none is needed."""

    FILES = {
        "tree/a.txt": b"alpha\r\n",
        "tree/empty.txt": b"",
        "tree/sub/text.txt": b"".join(b"line %05d of a text that deflates\n" % i for i in range(3000)),
        "tree/sub/bytes.bin": bytes(range(256)) * 300,
        "tree/sub/deeper/caf\u00e9.txt": b"accent\n",
    }
    SHA256 = "79019c05ee784b5e2024f7d5b7e2045b3380118cccf559e4b2c217afab4c95ed"

    def test_archive_bytes(self):
        root = kv.scratch("same-bytes")
        runner = kv.KvBackup(os.path.join(root, "logs"))
        kv.write_tree(root, self.FILES, {rel: BASE_TIME + i * 86399 for i, rel in enumerate(sorted(self.FILES))})
        result = runner.run("/b", "out.zip", "tree", cwd=root)
        self.assertEqual((result.code, result.dismissed), (0, 0), result)
        with open(os.path.join(root, "out.zip"), "rb") as f:
            data = f.read()
        self.assertEqual(hashlib.sha256(data).hexdigest(), self.SHA256)


class OneThreadReadByOthers(ReadByOthers, unittest.TestCase):
    SCRATCH = "our-archives-1"
    ENV = {"KV_DEFLATE_THREADS": "1"}


class TwoThreadsReadByOthers(ReadByOthers, unittest.TestCase):
    """The 3 MB text and the 1 MB random file in chunks of the default size."""
    SCRATCH = "our-archives-2"
    ENV = {"KV_DEFLATE_THREADS": "2"}


class TwoThreadsSmallChunksReadByOthers(ReadByOthers, unittest.TestCase):
    """Every file above 64 KB in chunks of 64 KB, the random one too."""
    SCRATCH = "our-archives-2-small"
    ENV = {"KV_DEFLATE_THREADS": "2", "KV_DEFLATE_CHUNK": "65536"}


class ChunkedArchivesAreTheSameEveryRun(unittest.TestCase):
    """The same files give the same archive, whatever the number of threads
    above one, and the large file really was deflated in chunks."""

    def test_same_bytes_on_two_and_three_threads(self):
        root = kv.scratch("our-archives-same")
        kv.write_tree(root, FILES, MTIMES)
        archives = {}
        for name, threads in [("one", "1"), ("two", "2"), ("again", "2"), ("three", "3")]:
            runner = kv.KvBackup(os.path.join(root, "logs"), env={"KV_DEFLATE_THREADS": threads,
                                                                  "KV_DEFLATE_CHUNK": "65536"})
            result = runner.run("/b", name + ".zip", "src", cwd=root)
            self.assertEqual((result.code, result.dismissed), (0, 0), result)
            with open(os.path.join(root, name + ".zip"), "rb") as f:
                archives[name] = f.read()
        self.assertEqual(archives["two"], archives["again"])
        self.assertEqual(archives["two"], archives["three"])
        self.assertNotEqual(archives["one"], archives["two"])
        with zipfile.ZipFile(os.path.join(root, "one.zip")) as one, \
                zipfile.ZipFile(os.path.join(root, "two.zip")) as two:
            for name in ["src/big/compressible.txt", "src/big/random.bin"]:
                single, chunked = one.getinfo(name), two.getinfo(name)
                self.assertEqual(single.CRC, chunked.CRC, name)
                self.assertNotEqual(single.compress_size, chunked.compress_size, name)
                self.assertLessEqual(chunked.compress_size, single.compress_size * 1.01 + 64, name)
                self.assertEqual(two.read(name), FILES[name])


class EmptyArchives(unittest.TestCase):
    def test_empty_archive_is_an_end_record_only(self):
        root = kv.scratch("empty-archives")
        runner = kv.KvBackup(os.path.join(root, "logs"))
        os.mkdir(os.path.join(root, "empty"))
        os.mkdir(os.path.join(root, "only-dot-names"))
        kv.write_tree(root, {"only-dot-names/.a": b"x", "only-dot-names/.b/c.txt": b"y"})
        # A folder that is not there is passed over (exit 2), an empty one is not.
        for folder, code in [("empty", 0), ("only-dot-names", 0), ("missing", 2)]:
            with self.subTest(folder=folder):
                archive = os.path.join(root, folder + ".zip")
                result = runner.run("/b", kv.winpath(archive), kv.winpath(os.path.join(root, folder)))
                self.assertEqual((result.code, result.dismissed), (code, 0), result)
                with open(archive, "rb") as f:
                    self.assertEqual(f.read(), b"PK\x05\x06" + bytes(18))


if __name__ == "__main__":
    unittest.main()


class TimesFollowTheDateNotToday(unittest.TestCase):
    """A file's local time is the one in force on its date, daylight saving
    included, as Info-ZIP stores it; a restore brings the same instant back."""

    ZONE = "America/New_York"
    # One date in summer time and one in winter time, odd seconds.
    STAMPS = {"summer.txt": 1623764727, "winter.txt": 1610717127}

    def test_stored_times_and_restored_times(self):
        root = kv.scratch("times-by-date")
        runner = kv.KvBackup(os.path.join(root, "logs"))
        files = {f"src/{name}": name.encode() for name in self.STAMPS}
        saved = os.environ["TZ"]
        os.environ["TZ"] = self.ZONE
        time.tzset()
        try:
            kv.write_tree(root, files, {f"src/{n}": t for n, t in self.STAMPS.items()})
            self.assertEqual(runner.run("/b", "out.zip", "src", cwd=root).code, 0)
            with zipfile.ZipFile(os.path.join(root, "out.zip")) as z:
                for name, stamp in self.STAMPS.items():
                    local = time.localtime(stamp)
                    expected = (local.tm_year, local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec - local.tm_sec % 2)
                    self.assertEqual(z.getinfo(f"src/{name}").date_time, expected, name)
            self.assertEqual(runner.run("/r", "out.zip", "back", cwd=root).code, 0)
            for name, stamp in self.STAMPS.items():
                restored = os.stat(os.path.join(root, "back", "src", name)).st_mtime
                self.assertEqual(int(restored), stamp - stamp % 2, name)
        finally:
            os.environ["TZ"] = saved
            time.tzset()
