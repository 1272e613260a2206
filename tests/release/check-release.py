#!/usr/bin/env python3
"""Checks the release archives that the target "release" wrote into dist/.

    check-release.py contents --dist DIR --version V --objdump OBJDUMP
                              --check-imports SCRIPT --unpack-to DIR
        What each archive holds and how; README.txt and server.ini as Windows
        text; the programs stripped, importing only system DLLs, each linked to
        its debug file; SHA256SUMS; then unpacks the user ZIP with Info-ZIP's
        unzip into --unpack-to for the tests that run the programs from there.

    check-release.py again --dist DIR --cmake CMAKE --build-dir DIR
        Runs the release target once more and checks that every file in dist/
        came out byte for byte the same.
"""
import argparse
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)
    return condition


def names(version):
    base = f"kvtools-{version}-win32"
    return f"{base}.zip", f"{base}-debug.zip"


USER_FILES = ["README.txt", "kvBackup.exe", "kvBugReporter.exe", "server.ini"]
DEBUG_FILES = ["kvBackup.debug", "kvBugReporter.debug"]
PROGRAMS = ["kvBackup", "kvBugReporter"]

# What an administrator must be able to find in README.txt.
README_FACTS = [
    "kvBugReporter.exe", "kvBackup.exe", "server.ini", "[Address]", "ip=", "path=", "[User]",
    "HKEY_CURRENT_USER\\Software\\Zentora\\1.0\\Client", "Path (REG_SZ)",
    "shell:startup", "CurrentVersion\\Run",
    "User-Agent", "Content-Type: multipart/form-data", "usertext", "filename", "clientfile",
    "feed.zip", "KVCLIENT.LOG", "sshot.jpg", "userinpt.txt", "[Versions]", "Winver=",
    "InternetExplorer=", "[Processes]", "Screenshot=0",
    "kvBackup.exe /b", "kvBackup.exe /r", "Exit codes", "65,535", "4 GiB", "259 characters",
    "last-write", "read-only", "replaced without asking", "SHA256SUMS",
    "outbox", "secure=1", "port=", "[Outbox]", "MaxReports", "RetrySeconds",
]


def check_windows_text(name, data, max_line):
    check(b"\r\n" in data, f"{name}: no CRLF line ends")
    check(data.endswith(b"\r\n"), f"{name}: the last line has no CRLF")
    check(b"\n" not in data.replace(b"\r\n", b""), f"{name}: a line feed without carriage return")
    check(b"\r" not in data.replace(b"\r\n", b""), f"{name}: a carriage return without line feed")
    check(all(b == 0x0D or b == 0x0A or 0x20 <= b < 0x7F for b in data), f"{name}: not plain printable ASCII")
    for number, line in enumerate(data.split(b"\r\n"), 1):
        check(len(line) <= max_line, f"{name}: line {number} is longer than {max_line} characters")
        check(not line.endswith(b" "), f"{name}: line {number} ends in a blank")
    return data.decode("ascii", "replace")


def check_zip_layout(path, expected):
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        check([i.filename for i in infos] == expected, f"{path}: entries {[i.filename for i in infos]}, not {expected}")
        check(archive.testzip() is None, f"{path}: an entry fails its CRC check")
        stamps = {i.date_time for i in infos}
        check(len(stamps) == 1, f"{path}: entries carry different times {stamps}")
        for i in infos:
            check(i.compress_type == zipfile.ZIP_DEFLATED, f"{path}: {i.filename} is not deflated")
            check(i.create_system == 0 and i.external_attr == 0x20,
                  f"{path}: {i.filename} is not marked as a Windows file with the archive attribute")
            check(i.extra == b"", f"{path}: {i.filename} carries extra fields")
        check(archive.comment == b"", f"{path}: has a comment")
        return {i.filename: archive.read(i) for i in infos}


def tool(objdump, name):
    # i686-w64-mingw32-objdump -> i686-w64-mingw32-objcopy and the like.
    return re.sub(r"objdump(\.exe)?$", name, objdump)


def section_names(objdump, path):
    out = subprocess.run([objdump, "-h", path], check=True, capture_output=True, text=True).stdout
    return [m.group(1) for m in re.finditer(r"^\s*\d+\s+(\S+)", out, re.M)]


def check_program(objdump, check_imports, exe, debug_bytes):
    name = os.path.basename(exe)
    result = subprocess.run([check_imports, objdump, exe], capture_output=True, text=True)
    print(result.stdout, end="")
    check(result.returncode == 0, f"{name}: imports something other than system DLLs")

    sections = section_names(objdump, exe)
    debug_sections = [s for s in sections if s.startswith((".debug", ".zdebug", ".stab"))]
    check(not debug_sections, f"{name}: carries debug sections {debug_sections}")
    headers = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
    check("symbols stripped" in headers, f"{name}: still has a symbol table")
    if not check(".gnu_debuglink" in sections, f"{name}: does not name its debug file"):
        return

    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "link")
        subprocess.run([tool(objdump, "objcopy"), "--dump-section", f".gnu_debuglink={link}", exe, os.path.join(tmp, "copy")],
                       check=True, capture_output=True)
        data = open(link, "rb").read()
    end = data.index(b"\0")
    linked = data[:end].decode("ascii")
    crc = struct.unpack_from("<I", data, (end + 4) & ~3)[0]
    expected = os.path.splitext(name)[0] + ".debug"
    check(linked == expected, f"{name}: links to {linked}, not {expected}")
    check(crc == zlib.crc32(debug_bytes), f"{name}: the debug link's checksum does not match {expected}")


def check_debug_file(objdump, path):
    name = os.path.basename(path)
    sections = section_names(objdump, path)
    for wanted in (".debug_info", ".debug_line"):
        check(wanted in sections, f"{name}: has no {wanted}")
    # A function's address turns into its source file and line.
    symbols = subprocess.run([tool(objdump, "nm"), path], check=True, capture_output=True, text=True).stdout
    match = re.search(r"^([0-9a-f]+) T _WinMain@16$", symbols, re.M)
    if check(match is not None, f"{name}: no WinMain symbol"):
        where = subprocess.run([tool(objdump, "addr2line"), "-e", path, "0x" + match.group(1)],
                               check=True, capture_output=True, text=True).stdout.strip()
        check(re.search(r"\.(cpp|c):\d+", where) is not None, f"{name}: WinMain's address gives {where!r}, no source line")
        check(not where.startswith("/"), f"{name}: the source path {where!r} names the build machine's folder")


def contents(args):
    user_zip, debug_zip = names(args.version)
    user_path = os.path.join(args.dist, user_zip)
    debug_path = os.path.join(args.dist, debug_zip)

    sums = open(os.path.join(args.dist, "SHA256SUMS"), "rb").read().decode("ascii")
    listed = dict(reversed(line.split("  ", 1)) for line in sums.splitlines())
    check(sorted(listed) == sorted([user_zip, debug_zip]), f"SHA256SUMS lists {sorted(listed)}")
    for archive in (user_zip, debug_zip):
        digest = hashlib.sha256(open(os.path.join(args.dist, archive), "rb").read()).hexdigest()
        check(listed.get(archive) == digest, f"SHA256SUMS: wrong checksum for {archive}")

    user = check_zip_layout(user_path, USER_FILES)
    debug = check_zip_layout(debug_path, DEBUG_FILES)

    readme = check_windows_text("README.txt", user["README.txt"], 79)
    check(f"RELEASE {args.version}" in readme and "@VERSION@" not in readme, "README.txt: the version is not filled in")
    for fact in README_FACTS:
        check(fact in readme, f"README.txt does not mention {fact!r}")

    ini = check_windows_text("server.ini", user["server.ini"], 79)
    section = None
    keys = {}
    for line in ini.splitlines():
        if line.startswith(";") or not line.strip():
            # The Windows profile functions know no comments: a comment line
            # with "=" in it would be read as a key.
            check("=" not in line, f"server.ini: a comment line holds '=': {line}")
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        keys[(section, key)] = value
    check(("Address", "ip") in keys and ("Address", "path") in keys, "server.ini: [Address] lacks ip or path")

    # Unpack with a real ZIP tool into a folder whose path has spaces.
    check(" " in args.unpack_to, "the unpack folder should have a space in its path")
    shutil.rmtree(args.unpack_to, ignore_errors=True)
    os.makedirs(args.unpack_to)
    subprocess.run(["unzip", "-q", user_path, "-d", args.unpack_to], check=True)
    for name, data in user.items():
        check(open(os.path.join(args.unpack_to, name), "rb").read() == data, f"unzip gave another {name}")

    with tempfile.TemporaryDirectory() as tmp:
        for program in PROGRAMS:
            check_program(args.objdump, args.check_imports, os.path.join(args.unpack_to, program + ".exe"),
                          debug[program + ".debug"])
            debug_file = os.path.join(tmp, program + ".debug")
            open(debug_file, "wb").write(debug[program + ".debug"])
            check_debug_file(args.objdump, debug_file)

    for program in PROGRAMS:
        print(f"{program}.exe: {len(user[program + '.exe'])} bytes, {program}.debug: "
              f"{len(debug[program + '.debug'])} bytes")


def again(args):
    before = {name: open(os.path.join(args.dist, name), "rb").read() for name in sorted(os.listdir(args.dist))}
    subprocess.run([args.cmake, "--build", args.build_dir, "--target", "release"], check=True)
    after = {name: open(os.path.join(args.dist, name), "rb").read() for name in sorted(os.listdir(args.dist))}
    check(sorted(before) == sorted(after), f"dist/ held {sorted(before)}, now {sorted(after)}")
    for name in sorted(before):
        same = before[name] == after.get(name)
        check(same, f"{name} differs between two runs")
        print(f"{'same' if same else 'DIFFERENT'}  {hashlib.sha256(before[name]).hexdigest()}  {name}")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    c = sub.add_parser("contents")
    c.add_argument("--dist", required=True)
    c.add_argument("--version", required=True)
    c.add_argument("--objdump", required=True)
    c.add_argument("--check-imports", required=True)
    c.add_argument("--unpack-to", required=True)
    a = sub.add_parser("again")
    a.add_argument("--dist", required=True)
    a.add_argument("--cmake", required=True)
    a.add_argument("--build-dir", required=True)
    args = parser.parse_args()
    if args.command == "contents":
        contents(args)
    else:
        again(args)
    print(f"{len(failures)} failed" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
