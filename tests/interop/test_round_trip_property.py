"""The round-trip property: for random trees from a grammar of the hard cases
(name_trees.py), kvBackup /b then /r gives back every file it stored, with its
name, contents, time (to two seconds, clamped to the DOS range) and its
read-only, hidden and system attributes; a backup that cannot store a file
ends with exit 2, never 0. The backups deflate every file above 4 KB in
chunks on two threads, so the chunked streams take the round trip too. Fixed seeds, a few hundred files per code page, for
code pages 1252 (OEM 437) and 932. bench/run-names-roundtrip runs many more."""
import os
import unittest

import kvinterop as kv
import name_trees

TREES = 3
FILES_PER_TREE = 80
CHUNKED = {"KV_DEFLATE_THREADS": "2", "KV_DEFLATE_CHUNK": "4096"}


class RoundTripProperty(unittest.TestCase):
    def check_code_page(self, cp, seed):
        root = kv.scratch("property-" + cp)
        runner = kv.KvBackup(os.path.join(root, "logs"), locale=name_trees.CODE_PAGES[cp]["locale"],
                             env=CHUNKED)
        files = 0
        for i in range(TREES):
            work = os.path.join(root, f"t{i}")
            tree = name_trees.Tree(cp, seed + i, FILES_PER_TREE, work)
            with self.subTest(cp=cp, tree=i, seed=seed + i, spelling=tree.spelling[1]):
                problems = name_trees.round_trip(runner, tree, work)
                self.assertEqual(problems, [], f"code page {cp}, seed {seed + i}; work folder {work}")
                files += len(tree.files)
        print(f"code page {cp}: {TREES} trees, {files} files")

    def test_code_page_1252(self):
        self.check_code_page("1252", 1000)

    def test_code_page_932(self):
        self.check_code_page("932", 2000)


if __name__ == "__main__":
    unittest.main()
