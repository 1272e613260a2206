"""kvBackup /b then /r: the restored tree holds the backed-up files with their
contents and their modification times to DOS precision (even seconds), empty
files included and dot-names left out."""
import filecmp
import os
import random
import shutil
import unittest

import kvinterop as kv

BASE_TIME = 1580000001  # 2020-01-26 00:53:21 UTC

FILES = {
    "a.txt": b"alpha\r\n",
    "empty.txt": b"",
    "nested/empty too.txt": b"",
    "nested/deeper/deepest/n.txt": b"deep inside\n",
    "nested/b.txt": b"bravo\n" * 1000,
    "big/compressible.txt": b"".join(b"line %06d with the same words\n" % i for i in range(60000)),
    "big/random.bin": random.Random(3).randbytes(1 << 20),
    "caf\u00e9.txt": b"accent\n",
    "\u00c4rger/\u00dcbel.txt": b"umlauts\n",
    "name with spaces.txt": b"spaces\n",
    "nested/readonly.txt": b"read-only\n",
    ".dotfile": b"left out\n",
    ".dotdir/inner.txt": b"left out with its folder\n",
    "nested/.hidden": b"left out\n",
    "nested/.git/objects/x": b"left out\n",
}
MTIMES = {rel: BASE_TIME + i * 86399 for i, rel in enumerate(sorted(FILES))}
READ_ONLY = "nested/readonly.txt"
BACKED_UP = {rel: data for rel, data in FILES.items() if not any(p.startswith(".") for p in rel.split("/"))}


class RoundTrip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = kv.scratch("round-trip")
        cls.kv = kv.KvBackup(os.path.join(cls.root, "logs"))

    def run_ok(self, *args, cwd=None):
        result = self.kv.run(*args, cwd=cwd)
        self.assertEqual((result.code, result.dismissed), (0, 0), result)

    def assert_restored(self, source, restored, expected):
        """restored holds exactly the files of expected, equal to those in source."""
        files, dirs = kv.snapshot(restored)
        self.assertEqual(kv.describe(files), kv.describe(expected))
        self.assertEqual(dirs, kv.parents(expected))
        for rel in expected:
            a, b = os.path.join(source, rel), os.path.join(restored, rel)
            self.assertTrue(filecmp.cmp(a, b, shallow=False), rel)
            self.assertEqual(os.stat(b).st_mtime, kv.dos_mtime(MTIMES[rel]), rel)
            # The read-only attribute comes back (Wine: no write permission).
            self.assertEqual(os.stat(b).st_mode & 0o222 == 0, rel == READ_ONLY, rel)

    def test_to_another_folder(self):
        work = os.path.join(self.root, "other-folder")
        src = os.path.join(work, "src")
        kv.write_tree(src, FILES, MTIMES)
        os.chmod(os.path.join(src, READ_ONLY), 0o444)
        self.run_ok("/b", "backup.zip", "src", cwd=work)
        dest = os.path.join(work, "dest")
        self.run_ok("/r", kv.winpath(os.path.join(work, "backup.zip")), kv.winpath(dest))
        self.assert_restored(src, os.path.join(dest, "src"), BACKED_UP)
        self.assertEqual(os.listdir(dest), ["src"])

    def test_in_place_from_the_drive(self):
        # kvBackup /b archive Z:\...\src stores the full path, so /r archive Z:
        # brings the tree back where it was: changed files get their backed-up
        # contents, deleted ones return, files it does not hold stay as they are.
        work = os.path.join(self.root, "in-place")
        src = os.path.join(work, "src")
        pristine = os.path.join(work, "pristine")
        kv.write_tree(src, FILES, MTIMES)
        kv.write_tree(pristine, FILES, MTIMES)
        os.chmod(os.path.join(src, READ_ONLY), 0o444)  # deleted below, so it does not block the restore
        archive = kv.winpath(os.path.join(work, "backup.zip"))
        self.run_ok("/b", archive, kv.winpath(src))

        with open(os.path.join(src, "a.txt"), "wb") as f:
            f.write(b"changed after the backup\n")
        shutil.rmtree(os.path.join(src, "nested"))
        os.remove(os.path.join(src, "big", "random.bin"))
        kv.write_tree(src, {"added.txt": b"new after the backup\n", ".dotdir/inner.txt": b"changed dot file\n"})

        self.run_ok("/r", archive, "Z:")
        expected = dict(BACKED_UP, **{"added.txt": b"new after the backup\n", ".dotfile": FILES[".dotfile"],
                                      ".dotdir/inner.txt": b"changed dot file\n"})
        files, _dirs = kv.snapshot(src)
        self.assertEqual(kv.describe(files), kv.describe(expected))
        self.assertEqual(files, expected)
        for rel in BACKED_UP:
            self.assertTrue(filecmp.cmp(os.path.join(pristine, rel), os.path.join(src, rel), shallow=False), rel)
            self.assertEqual(os.stat(os.path.join(src, rel)).st_mtime, kv.dos_mtime(MTIMES[rel]), rel)
        self.assertEqual(os.stat(os.path.join(src, READ_ONLY)).st_mode & 0o222, 0)


if __name__ == "__main__":
    unittest.main()
