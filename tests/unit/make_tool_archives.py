#!/usr/bin/env python3
"""Writes a small folder tree and ZIP archives of it made by real tools.

Usage: make_tool_archives.py OUTDIR [--small]

OUTDIR/input/     the tree: a few files (one empty, one with spaces in its
                  name, one larger than a copy buffer), a folder and an empty
                  folder; every file and folder modified at KV_TIME (UTC)
OUTDIR/archives/  the tree archived by Python's zipfile (stored, deflated,
                  streamed with data descriptors, and with ZIP64 fields),
                  Info-ZIP zip (deflated, stored, with data descriptors, and
                  with ZIP64 records in a file and to a pipe) and 7-Zip
                  (deflated, stored)
OUTDIR/stamp      written last, when everything above is complete

--small keeps every file small (fuzzing seeds). Every tool runs with TZ=UTC so
the DOS times in the archives are the UTC times of the files.
"""
import hashlib
import io
import os
import shutil
import subprocess
import sys
import time
import zipfile

# 2021-06-15 10:20:30 UTC (even seconds: DOS times keep two-second steps).
KV_TIME = 1623752430


def pseudo_random(length, seed):
    out = bytearray()
    block = seed.encode()
    while len(out) < length:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:length])


def tree(small):
    text = "".join("line %05d of the readme, with some repeated words words words\n" % i
                   for i in range(40 if small else 600))
    return {
        "hello.txt": b"Hello, archive!\r\n",
        "empty.dat": b"",
        "name with spaces.txt": b"spaces inside a name are fine\n",
        "docs/readme.txt": text.encode(),
        "docs/data/random.bin": pseudo_random(1000 if small else 100000, "kv"),
    }


FOLDERS = ["docs", "docs/data", "docs/empty-folder"]


def write_tree(root, small):
    for folder in FOLDERS:
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    for name, data in tree(small).items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for name in filenames + dirnames:
            os.utime(os.path.join(dirpath, name), (KV_TIME, KV_TIME))


def walk(root):
    """Folders and files relative to root, '/' separators, folders first in each level."""
    result = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        rel = os.path.relpath(dirpath, root).replace(os.sep, "/")
        prefix = "" if rel == "." else rel + "/"
        for d in dirnames:
            result.append((prefix + d, True))
        for f in sorted(filenames):
            result.append((prefix + f, False))
    return result


class Unseekable(io.RawIOBase):
    """A write-only stream without tell/seek: zipfile then writes data descriptors."""

    def __init__(self, target):
        self.target = target

    def writable(self):
        return True

    def write(self, b):
        self.target.write(b)
        return len(b)


def python_archive(root, path, method, streamed=False, zip64=False):
    def fill(z):
        for rel, is_dir in walk(root):
            if zip64 and not is_dir:
                info = zipfile.ZipInfo.from_file(os.path.join(root, rel), rel)
                info.compress_type = method
                with open(os.path.join(root, rel), "rb") as f, z.open(info, "w", force_zip64=True) as out:
                    shutil.copyfileobj(f, out)
            else:
                z.write(os.path.join(root, rel), rel)

    if streamed:
        with open(path, "wb") as f:
            with zipfile.ZipFile(Unseekable(f), "w", method) as z:
                fill(z)
    else:
        with zipfile.ZipFile(path, "w", method) as z:
            fill(z)


def run(args, cwd, env):
    subprocess.run(args, cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = os.path.abspath(sys.argv[1])
    small = "--small" in sys.argv[2:]
    input_dir = os.path.join(out, "input")
    archives = os.path.join(out, "archives")
    stamp = os.path.join(out, "stamp")
    for path in (input_dir, archives):
        shutil.rmtree(path, ignore_errors=True)
    if os.path.exists(stamp):
        os.remove(stamp)
    os.makedirs(archives)

    os.environ["TZ"] = "UTC"
    time.tzset()
    env = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
    for name in ("ZIP", "ZIPOPT"):  # default options of Info-ZIP zip
        env.pop(name, None)
    for tool in ("zip", "7z"):
        if shutil.which(tool) is None:
            sys.exit("make_tool_archives: '%s' is not installed (scripts/setup installs it)" % tool)

    write_tree(input_dir, small)
    python_archive(input_dir, os.path.join(archives, "python-stored.zip"), zipfile.ZIP_STORED)
    python_archive(input_dir, os.path.join(archives, "python-deflated.zip"), zipfile.ZIP_DEFLATED)
    python_archive(input_dir, os.path.join(archives, "python-streamed.zip"), zipfile.ZIP_DEFLATED, True)
    python_archive(input_dir, os.path.join(archives, "python-zip64.zip"), zipfile.ZIP_DEFLATED, zip64=True)

    # Info-ZIP adds Unix extra fields, longer in the local headers than in the
    # central ones, unless -X is given: the stored archive goes without them.
    run(["zip", "-q", "-r", os.path.join(archives, "infozip-deflated.zip"), "."], input_dir, env)
    run(["zip", "-q", "-r", "-0", "-X", os.path.join(archives, "infozip-stored.zip"), "."], input_dir, env)
    # Written to a pipe, which it cannot seek back in: Info-ZIP writes data descriptors.
    listing = "\n".join(rel for rel, _ in walk(input_dir)) + "\n"
    streamed = subprocess.run(["zip", "-q", "-", "-@"], cwd=input_dir, env=env, check=True,
                              input=listing.encode(), stdout=subprocess.PIPE).stdout
    with open(os.path.join(archives, "infozip-streamed.zip"), "wb") as f:
        f.write(streamed)
    # ZIP64 records forced on a small archive (-fz): in a file, and to a pipe
    # (64-bit data descriptors, and the directory's offset as a marker).
    run(["zip", "-q", "-r", "-fz", os.path.join(archives, "infozip-zip64.zip"), "."], input_dir, env)
    streamed = subprocess.run(["zip", "-q", "-fz", "-", "-@"], cwd=input_dir, env=env, check=True,
                              input=listing.encode(), stdout=subprocess.PIPE).stdout
    with open(os.path.join(archives, "infozip-zip64-streamed.zip"), "wb") as f:
        f.write(streamed)
    run(["7z", "a", "-tzip", "-mm=Deflate", "-mx=9", os.path.join(archives, "7z-deflated.zip"), "."],
        input_dir, env)
    run(["7z", "a", "-tzip", "-mm=Copy", os.path.join(archives, "7z-stored.zip"), "."], input_dir, env)

    with open(stamp, "w") as f:
        f.write("done\n")


if __name__ == "__main__":
    main()
