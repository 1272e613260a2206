"""Archives of other ZIP writers (Info-ZIP zip, Python's zipfile, 7-Zip) restored
by kvBackup /r: the destination must hold exactly the archived files, with
their contents and modification times. Also such archives with bytes after the
end record or data in front of the first entry (a self-extracting archive, an
archive appended to a program), which other readers restore too."""
import os
import random
import shutil
import struct
import subprocess
import unittest
import zipfile

import kvinterop as kv

BASE_TIME = 1600000001  # 2020-09-13 12:26:41 UTC

ASCII_FILES = {
    "src/a.txt": b"alpha\n",
    "src/empty.txt": b"",
    "src/.dotfile": b"other writers keep dot names; the restore keeps them too\n",
    "src/nested/deeper/n.txt": b"deep inside\n" * 50,
    "src/nested/compressible.txt": b"".join(b"record %05d: the same words again\n" % i for i in range(8000)),
    "src/random.bin": random.Random(2).randbytes(128 * 1024),
}
# Info-ZIP stores the bytes of Linux names as they are, without the UTF-8 flag,
# so its archives get ASCII names only; zipfile and 7-Zip flag UTF-8 names.
UNICODE_FILES = dict(ASCII_FILES, **{
    "src/caf\u00e9.txt": b"with an accent\n",
    "src/\u00c4rger/\u00fcbel.txt": b"umlauts in folder and file name\n",
})


def zipfile_writer(method):
    def make(archive, tree):
        with zipfile.ZipFile(archive, "w", compression=method) as z:
            for rel in sorted(kv.snapshot(tree)[0]):
                z.write(os.path.join(tree, rel), rel)
    return make


def command_writer(*args):
    def make(archive, tree):
        run_tool([*args, archive, "src"], tree)
    return make


def zip_to_pipe(archive, tree, *options):
    """zip writing to a pipe cannot seek back: it follows each entry's data with
    a data descriptor (flag bit 3)."""
    with open(archive, "wb") as out:
        zipper = subprocess.Popen(["zip", "-qr", *options, "-", "src"], cwd=tree, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE)
        with zipper.stdout:
            shutil.copyfileobj(zipper.stdout, out)
        assert zipper.wait(timeout=60) == 0


def zip64_to_pipe(archive, tree):
    """The same with ZIP64 records forced (-fz): descriptors with 64-bit sizes."""
    zip_to_pipe(archive, tree, "-fz")


def zipfile_zip64(archive, tree):
    """zipfile with force_zip64: each local header holds its sizes in a ZIP64
    field, the central headers in plain fields."""
    with zipfile.ZipFile(archive, "w", compression=zipfile.ZIP_DEFLATED) as z:
        for rel in sorted(kv.snapshot(tree)[0]):
            info = zipfile.ZipInfo.from_file(os.path.join(tree, rel), rel)
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(tree, rel), "rb") as f, z.open(info, "w", force_zip64=True) as out:
                shutil.copyfileobj(f, out)


def run_tool(args, cwd):
    assert shutil.which(args[0]), f"{args[0]} is not installed (scripts/setup installs it)"
    subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=120, check=True)


# name, writer, tree, what the entries must look like (a check of the fixture)
WRITERS = [
    ("zip-deflate", command_writer("zip", "-qr"), ASCII_FILES, {"method": 8}),
    ("zip-stored", command_writer("zip", "-qr0"), ASCII_FILES, {"method": 0}),
    ("zip-pipe", zip_to_pipe, ASCII_FILES, {"method": 8, "descriptor": True}),
    ("zipfile-deflated", zipfile_writer(zipfile.ZIP_DEFLATED), UNICODE_FILES, {"method": 8, "utf8": True}),
    ("zipfile-stored", zipfile_writer(zipfile.ZIP_STORED), UNICODE_FILES, {"method": 0, "utf8": True}),
    ("7z-deflate", command_writer("7z", "a", "-bd", "-tzip", "-mm=Deflate"), UNICODE_FILES, {"method": 8, "utf8": True}),
    ("7z-copy", command_writer("7z", "a", "-bd", "-tzip", "-mm=Copy"), UNICODE_FILES, {"method": 0, "utf8": True}),
    # ZIP64 records on small archives: Info-ZIP's -fz in a file and to a pipe,
    # zipfile's force_zip64. (7-Zip writes them only where they are needed: see
    # test_big_archives.py.)
    ("zip-zip64", command_writer("zip", "-qr", "-fz"), ASCII_FILES, {"method": 8, "zip64": True, "zip64_end": True}),
    ("zip-pipe-zip64", zip64_to_pipe, ASCII_FILES, {"method": 8, "descriptor": True, "zip64": True}),
    ("zipfile-zip64", zipfile_zip64, UNICODE_FILES, {"method": 8, "utf8": True, "zip64": True}),
]


# The first bytes of a program, with bytes that look like ZIP records.
STUB = (b"MZ\x90\x00 this program is a self-extractor stub PK\x03\x04 PK\x01\x02 PK\x05\x06 ").ljust(6000, b"\x00")
JUNK = b"bytes a download or a copy added after the archive\n" * 20


def prepend_stub(make, adjust=False):
    """The archive behind a program; Info-ZIP's zip -A then corrects its offsets."""
    def wrapped(archive, tree):
        make(archive, tree)
        with open(archive, "rb") as f:
            data = f.read()
        with open(archive, "wb") as f:
            f.write(STUB + data)
        if adjust:
            run_tool(["zip", "-qA", archive], tree)
    return wrapped


def append_bytes(make, tail, comment=None, comment_length=None):
    """Bytes after the archive, optionally after a comment written into its end
    record (whose length field may be patched to say less than follows)."""
    def wrapped(archive, tree):
        make(archive, tree)
        with open(archive, "rb") as f:
            data = bytearray(f.read())
        end = data.rfind(b"PK\x05\x06")
        assert end == len(data) - 22, "the writer left a comment"
        if comment is not None:
            struct.pack_into("<H", data, end + 20, len(comment) if comment_length is None else comment_length)
            data += comment
        with open(archive, "wb") as f:
            f.write(data + tail)
    return wrapped


def zipfile_appended_to_program(archive, tree):
    """zipfile in append mode on a file that is no archive writes one behind it,
    with offsets counted from the start of the file."""
    with open(archive, "wb") as f:
        f.write(STUB)
    with zipfile.ZipFile(archive, "a", compression=zipfile.ZIP_DEFLATED) as z:
        for rel in sorted(kv.snapshot(tree)[0]):
            z.write(os.path.join(tree, rel), rel)


ZIP = command_writer("zip", "-qr")
ZIPFILE = zipfile_writer(zipfile.ZIP_DEFLATED)
# name, writer, tree. Python's reader restores each of them too, except where
# the bytes after the archive hold what looks like the end record of an empty
# archive: it takes the last signature it finds.
STRAY_BYTES = [
    ("zip-prefix", prepend_stub(ZIP), ASCII_FILES),
    ("zip-prefix-adjusted", prepend_stub(ZIP, adjust=True), ASCII_FILES),
    ("zip-pipe-prefix", prepend_stub(zip_to_pipe), ASCII_FILES),
    ("zip-trailing-bytes", append_bytes(ZIP, bytes(4096)), ASCII_FILES),
    ("zip-comment-and-junk", append_bytes(ZIP, JUNK, comment=b"made by zip"), ASCII_FILES),
    ("zip-prefix-and-trailing-bytes", append_bytes(prepend_stub(ZIP), JUNK), ASCII_FILES),
    ("zipfile-prefix", prepend_stub(ZIPFILE), UNICODE_FILES),
    ("zipfile-appended-to-program", zipfile_appended_to_program, UNICODE_FILES),
    ("zipfile-trailing-end-signature", append_bytes(ZIPFILE, b"PK\x05\x06" + bytes(18) + JUNK), UNICODE_FILES),
    ("zipfile-comment-length-one-short", append_bytes(ZIPFILE, b"", comment=b"a comment", comment_length=8),
     UNICODE_FILES),
    # ZIP64 behind a program: its offsets, the locator's included, are short.
    # (zip -A does not adjust ZIP64 archives.)
    ("zip-zip64-prefix", prepend_stub(command_writer("zip", "-qr", "-fz")), ASCII_FILES),
    ("zip-zip64-trailing-bytes", append_bytes(command_writer("zip", "-qr", "-fz"), JUNK), ASCII_FILES),
]


class ForeignArchivesRestored(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = kv.scratch("foreign-archives")
        cls.kv = kv.KvBackup(os.path.join(cls.root, "logs"))
        cls.trees = {}
        for label, files in [("ascii", ASCII_FILES), ("unicode", UNICODE_FILES)]:
            tree = os.path.join(cls.root, "tree-" + label)
            kv.write_tree(tree, files, {rel: BASE_TIME + i * 3607 for i, rel in enumerate(sorted(files))})
            cls.trees[id(files)] = tree

    def test_restores_every_writer(self):
        for name, make, files, shape in WRITERS:
            with self.subTest(writer=name):
                tree = self.trees[id(files)]
                archive = os.path.join(self.root, name + ".zip")
                make(archive, tree)
                self.check_fixture(archive, files, shape)

                self.restore_and_compare(name, archive, tree, files)

    def test_restores_archives_with_stray_bytes(self):
        for name, make, files in STRAY_BYTES:
            with self.subTest(archive=name):
                tree = self.trees[id(files)]
                archive = os.path.join(self.root, name + ".zip")
                make(archive, tree)
                if name != "zipfile-trailing-end-signature":
                    with zipfile.ZipFile(archive) as z:
                        self.assertEqual({i.filename for i in z.infolist() if not i.is_dir()}, set(files))
                        self.assertIsNone(z.testzip())
                self.restore_and_compare(name, archive, tree, files)

    def restore_and_compare(self, name, archive, tree, files):
        dest = os.path.join(self.root, "dest-" + name)
        result = self.kv.run("/r", kv.winpath(archive), kv.winpath(dest))
        self.assertEqual((result.code, result.dismissed), (0, 0), result)

        restored, dirs = kv.snapshot(dest)
        self.assertEqual(kv.describe(restored), kv.describe(files))
        self.assertEqual(restored, files)
        self.assertTrue(kv.parents(files) <= dirs <= kv.parents(files) | kv.snapshot(tree)[1], dirs)
        for rel in files:
            original = os.stat(os.path.join(tree, rel)).st_mtime
            got = os.stat(os.path.join(dest, rel)).st_mtime
            self.assertLessEqual(abs(got - original), 2, rel)

    def check_fixture(self, archive, files, shape):
        """The archive is what the case is about: its method, descriptors, names."""
        with zipfile.ZipFile(archive) as z:
            infos = [i for i in z.infolist() if not i.is_dir()]
            text = z.getinfo("src/nested/compressible.txt")
        self.assertEqual({i.filename for i in infos}, set(files))
        if shape["method"] == 8:
            self.assertEqual(text.compress_type, zipfile.ZIP_DEFLATED)
        else:
            self.assertTrue(all(i.compress_type == zipfile.ZIP_STORED for i in infos))
        if shape.get("descriptor"):
            self.assertTrue(all(i.flag_bits & 0x08 for i in infos))
        if shape.get("utf8"):
            self.assertTrue(all(i.flag_bits & 0x800 for i in infos if not i.filename.isascii()))
        # ZIP64 fields (version 45 needed) on every entry, or on none.
        self.assertEqual({i.extract_version == 45 for i in infos}, {bool(shape.get("zip64"))})
        with open(archive, "rb") as f:
            f.seek(-42, os.SEEK_END)
            self.assertEqual(f.read(4) == b"PK\x06\x07", bool(shape.get("zip64_end")), "the ZIP64 locator")


if __name__ == "__main__":
    unittest.main()
