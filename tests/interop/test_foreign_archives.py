"""Archives of other ZIP writers (Info-ZIP zip, Python's zipfile, 7-Zip) restored
by kvBackup /r: the destination must hold exactly the archived files, with
their contents and modification times."""
import os
import random
import shutil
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


def zip_to_pipe(archive, tree):
    """zip writing to a pipe cannot seek back: it follows each entry's data with
    a data descriptor (flag bit 3)."""
    with open(archive, "wb") as out:
        zipper = subprocess.Popen(["zip", "-qr", "-", "src"], cwd=tree, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE)
        with zipper.stdout:
            shutil.copyfileobj(zipper.stdout, out)
        assert zipper.wait(timeout=60) == 0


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


if __name__ == "__main__":
    unittest.main()
