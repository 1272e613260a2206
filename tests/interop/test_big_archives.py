"""Archives beyond the plain ZIP limits, through kvBackup.exe under Wine: a tree
of 70,000 small files and a sparse file of 4 GiB + 1 MiB. Each is backed up
and restored with exit code 0, and the archive tests clean in Info-ZIP's
unzip, 7-Zip and Python's zipfile. An archive of the 70,000 files made by
7-Zip (which writes ZIP64 records only where they are needed) restores too.

The sparse file costs little to make and to pack (zeros deflate fast), but its
restore writes 4 GiB: the restored copy is removed as soon as it is checked.
"""
import os
import shutil
import struct
import subprocess
import time
import unittest
import zipfile
import zlib

import kvinterop as kv

FILE_COUNT = 70000
PER_FOLDER = 1000
BIG_SIZE = (4 << 30) + (1 << 20)
HEAD = b"the first bytes of a file past 4 GiB\n"
TAIL = b"and its last bytes\n"
MTIME = 1623764726
# Backing up or restoring the 70,000 files takes a minute or two under Wine on
# a busy machine; a run that takes this long is taken to hang.
BIG_RUN_TIMEOUT = 900.0


def tool(root, *args):
    """Runs a Linux ZIP tool; returns its exit code and output."""
    assert shutil.which(args[0]), f"{args[0]} is not installed (scripts/setup installs it)"
    log = os.path.join(root, "logs", os.path.basename(args[0]) + ".log")
    with open(log, "wb") as out:
        code = subprocess.run(args, cwd=root, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                              timeout=BIG_RUN_TIMEOUT).returncode
    with open(log, "rb") as f:
        return code, f.read().decode("utf-8", "replace")[-2000:]


def has_zip64_end_record(path):
    with open(path, "rb") as f:
        f.seek(-42, os.SEEK_END)
        return f.read(4) == b"PK\x06\x07"


class Timed:
    """Prints how long a step took, for the test's log."""

    def __init__(self, what):
        self.what = what

    def __enter__(self):
        self.start = time.monotonic()

    def __exit__(self, *exc):
        print(f"{self.what}: {time.monotonic() - self.start:.1f} s", flush=True)


class TestedByOthers:
    def assert_tools_test_it(self, root, archive):
        with Timed("unzip -t"):
            code, output = tool(root, "unzip", "-tq", archive)
        self.assertEqual(code, 0, output)
        with Timed("7z t"):
            code, output = tool(root, "7z", "t", "-bd", archive)
        self.assertEqual(code, 0, output)
        with Timed("zipfile testzip"), zipfile.ZipFile(archive) as z:
            self.assertIsNone(z.testzip())


class ManyFiles(unittest.TestCase, TestedByOthers):
    @classmethod
    def setUpClass(cls):
        cls.root = kv.scratch("many-files")
        cls.kv = kv.KvBackup(os.path.join(cls.root, "logs"))
        cls.names = []
        for i in range(FILE_COUNT):
            folder = os.path.join(cls.root, "many", "d%02d" % (i // PER_FOLDER))
            if i % PER_FOLDER == 0:
                os.makedirs(folder)
            name = "f%05d" % i
            with open(os.path.join(folder, name), "wb") as f:
                f.write(b"%d\n" % i if i % 7 == 0 else b"")
            cls.names.append("many/d%02d/%s" % (i // PER_FOLDER, name))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def expected_data(self, name):
        i = int(name[-5:])
        return b"%d\n" % i if i % 7 == 0 else b""

    def restore_and_compare(self, archive, dest):
        with Timed("kvBackup /r of %d files" % FILE_COUNT):
            result = self.kv.run("/r", archive, dest, cwd=self.root, timeout=BIG_RUN_TIMEOUT)
        self.assertEqual((result.code, result.dismissed), (0, 0), result)
        files, _dirs = kv.snapshot(os.path.join(self.root, dest))
        self.assertEqual(len(files), FILE_COUNT)
        self.assertEqual(sorted(files), sorted(self.names))
        for name in self.names[::997] + self.names[-3:]:
            self.assertEqual(files[name], self.expected_data(name), name)
        shutil.rmtree(os.path.join(self.root, dest))

    def test_our_archive_of_70000_files(self):
        with Timed("kvBackup /b of %d files" % FILE_COUNT):
            result = self.kv.run("/b", "many.zip", "many", cwd=self.root, timeout=BIG_RUN_TIMEOUT)
        self.assertEqual((result.code, result.dismissed), (0, 0), result)
        archive = os.path.join(self.root, "many.zip")
        self.assertTrue(has_zip64_end_record(archive))
        with zipfile.ZipFile(archive) as z:
            infos = z.infolist()
        self.assertEqual(len(infos), FILE_COUNT)
        self.assertEqual(sorted(i.filename for i in infos), sorted(self.names))
        # Only the end records are ZIP64: every entry is an ordinary one.
        self.assertEqual({(i.extract_version, i.extra) for i in infos}, {(20, b"")})
        self.assert_tools_test_it(self.root, archive)
        self.restore_and_compare("many.zip", "back")

    def test_7z_archive_of_70000_files(self):
        with Timed("7z a of %d files" % FILE_COUNT):
            code, output = tool(self.root, "7z", "a", "-bd", "-tzip", "-mx=1", "many-7z.zip", "many")
        self.assertEqual(code, 0, output)
        self.assertTrue(has_zip64_end_record(os.path.join(self.root, "many-7z.zip")))
        self.restore_and_compare("many-7z.zip", "back-7z")


class FileOf4GiBAndMore(unittest.TestCase, TestedByOthers):
    def setUp(self):
        self.root = kv.scratch("big-file")
        self.kv = kv.KvBackup(os.path.join(self.root, "logs"))
        os.makedirs(os.path.join(self.root, "src"))
        self.source = os.path.join(self.root, "src", "big.bin")
        with open(self.source, "wb") as f:
            f.write(HEAD)
            f.seek(BIG_SIZE - len(TAIL))
            f.write(TAIL)
        os.utime(self.source, (MTIME, MTIME))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_backup_and_restore(self):
        with Timed("kvBackup /b of a file of 4 GiB + 1 MiB"):
            result = self.kv.run("/b", "big.zip", "src", cwd=self.root, timeout=BIG_RUN_TIMEOUT)
        self.assertEqual((result.code, result.dismissed), (0, 0), result)
        archive = os.path.join(self.root, "big.zip")
        print(f"archive: {os.path.getsize(archive)} bytes", flush=True)
        with zipfile.ZipFile(archive) as z:
            info = z.getinfo("src/big.bin")
        self.assertEqual(info.file_size, BIG_SIZE)
        self.assertEqual(info.extract_version, 45)
        self.assertFalse(has_zip64_end_record(archive))  # the archive itself is small
        self.assert_tools_test_it(self.root, archive)

        with Timed("kvBackup /r of a file of 4 GiB + 1 MiB"):
            result = self.kv.run("/r", "big.zip", "back", cwd=self.root, timeout=BIG_RUN_TIMEOUT)
        self.assertEqual((result.code, result.dismissed), (0, 0), result)
        # The restore checked the CRC-32 of all of it; here its size, its ends
        # and a piece from the middle.
        restored = os.path.join(self.root, "back", "src", "big.bin")
        self.assertEqual(os.path.getsize(restored), BIG_SIZE)
        self.assertEqual(int(os.stat(restored).st_mtime), MTIME)
        with open(restored, "rb") as f:
            self.assertEqual(f.read(len(HEAD)), HEAD)
            f.seek(1 << 32)
            self.assertEqual(f.read(1 << 16), bytes(1 << 16))
            f.seek(BIG_SIZE - len(TAIL))
            self.assertEqual(f.read(), TAIL)


def write_sparse_zip64_archive(path, size, small, dos_date, dos_time):
    """An archive past 4 GiB made by hand, its big entry a hole: "zeros.bin",
    stored, size zero bytes, with its sizes in ZIP64 fields, then "after.txt"
    behind it, past 4 GiB. The central directory lists "after.txt" first."""
    crc = 0
    chunk = bytes(64 << 20)
    for done in range(0, size, len(chunk)):
        crc = zlib.crc32(chunk[:min(len(chunk), size - done)], crc)
    big_extra = struct.pack("<HHQQ", 1, 16, size, size)
    big_local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 0, dos_time, dos_date, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                            9, len(big_extra)) + b"zeros.bin" + big_extra
    after_offset = len(big_local) + size
    small_crc = zlib.crc32(small)
    after_local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 0, dos_time, dos_date, small_crc, len(small),
                              len(small), 9, 0) + b"after.txt"
    directory_offset = after_offset + len(after_local) + len(small)
    after_central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, 0, dos_time, dos_date, small_crc,
                                len(small), len(small), 9, 12, 0, 0, 0, 0x20, 0xFFFFFFFF) + b"after.txt" + \
        struct.pack("<HHQ", 1, 8, after_offset)
    big_central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, 0, dos_time, dos_date, crc, 0xFFFFFFFF,
                              0xFFFFFFFF, 9, len(big_extra), 0, 0, 0, 0x20, 0) + b"zeros.bin" + big_extra
    directory = after_central + big_central
    record_offset = directory_offset + len(directory)
    tail = (directory
            + struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, 2, 2, len(directory), directory_offset)
            + struct.pack("<IIQI", 0x07064B50, 0, record_offset, 1)
            + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 2, 2, len(directory), 0xFFFFFFFF, 0))
    with open(path, "wb") as f:
        f.write(big_local)
        f.seek(after_offset)
        f.write(after_local + small + tail)


class ArchivePast4GiB(unittest.TestCase):
    """Reading past 4 GiB under Wine: the archive's size, a local header and
    the directory past 4 GiB, and a file of more than 4 GiB at the target that
    holds the entry's data already (compared, not written: the test stays
    cheap in disk space)."""

    def setUp(self):
        self.root = kv.scratch("past-4-gib")
        self.kv = kv.KvBackup(os.path.join(self.root, "logs"))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_restore(self):
        archive = os.path.join(self.root, "past.zip")
        small = b"an entry behind 4 GiB of zeros\n"
        # 2021-06-15 10:20:30, the time both entries have (TZ is UTC).
        write_sparse_zip64_archive(archive, BIG_SIZE, small, (41 << 9) | (6 << 5) | 15, (10 << 11) | (20 << 5) | 15)
        stamp = 1623752430
        with zipfile.ZipFile(archive) as z:
            self.assertEqual([(i.filename, i.file_size) for i in z.infolist()],
                             [("after.txt", len(small)), ("zeros.bin", BIG_SIZE)])
        code, output = tool(self.root, "7z", "t", "-bd", archive)  # the fastest of the three here
        self.assertEqual(code, 0, output)

        dest = os.path.join(self.root, "dest")
        os.makedirs(dest)
        kept = os.path.join(dest, "zeros.bin")
        with open(kept, "wb") as f:
            f.truncate(BIG_SIZE)
        os.utime(kept, (stamp, stamp))
        with Timed("kvBackup /r of an archive past 4 GiB"):
            result = self.kv.run("/r", "past.zip", "dest", cwd=self.root, timeout=BIG_RUN_TIMEOUT)
        self.assertEqual((result.code, result.dismissed), (0, 0), result)
        with open(os.path.join(dest, "after.txt"), "rb") as f:
            self.assertEqual(f.read(), small)
        self.assertEqual(os.path.getsize(kept), BIG_SIZE)
        self.assertLess(os.stat(kept).st_blocks * 512, 1 << 20, "the file that held the data was rewritten")


if __name__ == "__main__":
    unittest.main(verbosity=2)
