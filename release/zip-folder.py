#!/usr/bin/env python3
"""Packs the files of a folder into a ZIP archive that depends on nothing but
their names and bytes: entries in byte order of their names ('/' separators),
every entry with the same given time, deflated at level 9, marked as made on
Windows (FAT) with the archive attribute, no extra fields, no comment.

    zip-folder.py --time EPOCH FOLDER ARCHIVE
"""
import argparse
import os
import sys
import time
import zipfile

FILE_ATTRIBUTE_ARCHIVE = 0x20


def files_below(folder):
    found = []
    for root, dirs, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path):
                raise SystemExit(f"zip-folder: {path} is not a plain file")
            found.append(os.path.relpath(path, folder).replace(os.sep, "/"))
    return sorted(found, key=lambda n: n.encode("utf-8"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--time", type=int, required=True, help="seconds since 1970 (UTC)")
    parser.add_argument("folder")
    parser.add_argument("archive")
    args = parser.parse_args()

    # DOS times have no zone: the entries carry the UTC date and time, seconds
    # rounded down to even as the format stores them.
    stamp = time.gmtime(args.time)[:6]
    if stamp[0] < 1980 or stamp[0] > 2107:
        raise SystemExit("zip-folder: the time is outside the range of ZIP dates")

    names = files_below(args.folder)
    if not names:
        raise SystemExit(f"zip-folder: nothing to pack in {args.folder}")
    with zipfile.ZipFile(args.archive, "w") as archive:
        for name in names:
            if not name.isascii():
                raise SystemExit(f"zip-folder: {name}: only ASCII names are packed")
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.create_system = 0  # MS-DOS/Windows: external attributes are FAT attributes
            info.external_attr = FILE_ATTRIBUTE_ARCHIVE
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(args.folder, name), "rb") as f:
                data = f.read()
            archive.writestr(info, data, compress_type=zipfile.ZIP_DEFLATED, compresslevel=9)
    return 0


if __name__ == "__main__":
    sys.exit(main())
