"""Shared helpers of the interop tests: running kvBackup.exe under Wine, Windows
paths of the scratch folder, building and comparing file trees, DOS times.

The tests get their paths from the environment (set by tests/interop/CMakeLists.txt):
  KV_BACKUP_EXE   kvBackup.exe of the build tree
  KV_WINE_RUN     cmake/wine-run, run as `wine-run BUILD_DIR PROGRAM ARGS...`
  KV_BUILD_DIR    the build tree (its Wine prefix, wineserver and display)
  KV_SCRATCH      a folder of the build tree the test may wipe and fill
"""
import itertools
import os
import shutil
import stat
import subprocess
import sys
import time

sys.dont_write_bytecode = True

# Every DOS time in these tests is local time; with UTC it is unambiguous, for
# Python as for the Wine processes started from here (Wine follows TZ).
os.environ["TZ"] = "UTC"
time.tzset()

# A run that takes longer is taken to wait in a message box, which is closed;
# a run that has not ended that much later is killed.
RUN_TIMEOUT = 60.0
DISMISS_TIMEOUT = 20.0


def required_env(name):
    value = os.environ.get(name)
    if not value:
        raise SystemExit(f"{name} is not set; run this test through ctest")
    return value


def winpath(path):
    """The Windows name of a Linux path under Wine: drive Z: is the Linux root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def stored_prefix(path):
    """What kvBackup /b stores in front of the names when given the Windows
    path of a Linux folder: the path without drive and leading separator."""
    return os.path.abspath(path).lstrip("/") + "/"


class RunResult:
    def __init__(self, code, dismissed, log):
        self.code = code            # exit code; None when the run had to be killed
        self.dismissed = dismissed  # close requests sent to its windows before it ended
        self.log = log              # file that holds the Wine output

    def __repr__(self):
        return f"RunResult(code={self.code}, dismissed={self.dismissed}, log={self.log})"


class KvBackup:
    """Runs kvBackup.exe under Wine with its output in files, never in pipes
    (Wine's helper processes inherit them), and always within a time limit.

    A run that fails to open its archive ends in an error message box that waits
    for a person. The box is closed with Wine's taskkill without /f, which posts
    WM_CLOSE to the top-level windows of every kvBackup.exe of this build tree's
    wineserver (its tests run serially); a box with only an OK button takes that
    as OK, and the program goes on to exit with code 1. Closing a window costs
    about two seconds under Xvfb (Wine's X11 driver waits for a window manager
    that is not there), so runs that end in a box are best started together
    with run_all."""

    _counter = itertools.count(1)

    def __init__(self, log_dir, locale=None, env=None):
        """locale: the Unix locale of the Wine programs, which sets their ANSI and
        OEM code pages (ja_JP.UTF-8: 932); env: more environment variables."""
        self.env = dict(os.environ, **(env or {}))
        if locale:
            self.env["KV_WINE_LOCALE"] = locale
        self.exe = required_env("KV_BACKUP_EXE")
        self.runner = required_env("KV_WINE_RUN")
        self.build = required_env("KV_BUILD_DIR")
        self.image = os.path.basename(self.exe)
        self.log_dir = log_dir
        os.makedirs(log_dir, exist_ok=True)

    def _log(self, what):
        return os.path.join(self.log_dir, f"{next(self._counter):03d}-{what}.log")

    def wine(self, args, cwd=None, timeout=RUN_TIMEOUT):
        """Runs a Windows program (not kvBackup) to its end; returns its exit code."""
        log = self._log(os.path.basename(args[0]))
        with open(log, "wb") as out:
            return subprocess.run([self.runner, self.build, *args], cwd=cwd, env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=subprocess.STDOUT, timeout=timeout).returncode

    def _close_windows(self):
        try:
            self.wine(["taskkill", "/im", self.image], timeout=DISMISS_TIMEOUT)
        except subprocess.TimeoutExpired:
            pass

    def run(self, *args, cwd=None, expect_box=False, timeout=RUN_TIMEOUT):
        """Runs kvBackup.exe with args to its end; see run_all."""
        return self.run_all([(args, cwd)], expect_box, timeout)[0]

    def run_all(self, runs, expect_box=False, timeout=RUN_TIMEOUT):
        """Runs kvBackup.exe once for each (args, cwd) of runs, all at the same
        time, and returns their RunResults in the same order. With expect_box
        the runs are expected to end in an error message box, which is closed as
        soon as it is up; otherwise boxes are closed only once the runs have
        taken timeout seconds. A run that does not end even then is killed:
        the Linux process started here is the Windows process itself (wine-run
        execs wine, which runs the program in place)."""
        started = []
        for args, cwd in runs:
            log = self._log(self.image)
            with open(log, "wb") as out:
                started.append((subprocess.Popen([self.runner, self.build, self.exe, *args], cwd=cwd,
                                                 env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                                 stderr=subprocess.STDOUT), log))
        results = [None] * len(started)
        dismissed = 0
        wait = 0.1 if expect_box else timeout
        deadline = None
        while True:
            until = time.monotonic() + wait
            for i, (proc, log) in enumerate(started):
                if results[i] is None:
                    try:
                        code = proc.wait(timeout=max(0.0, until - time.monotonic()))
                        results[i] = RunResult(code, dismissed, log)
                    except subprocess.TimeoutExpired:
                        pass
            if all(results):
                return results
            if deadline is None:
                deadline = time.monotonic() + DISMISS_TIMEOUT
            elif time.monotonic() > deadline:
                for i, (proc, log) in enumerate(started):
                    if results[i] is None:
                        proc.kill()
                        proc.wait()
                        results[i] = RunResult(None, dismissed, log)
                return results
            self._close_windows()
            dismissed += 1
            wait = 0.3


def fresh_dir(path):
    """Empties path (made writable first: Wine maps read-only attributes to modes)."""
    def make_writable(func, p, _exc):
        os.chmod(p, stat.S_IRWXU)
        func(p)
    if os.path.lexists(path):
        for root, dirs, _files in os.walk(path):
            for d in dirs:
                os.chmod(os.path.join(root, d), stat.S_IRWXU)
        shutil.rmtree(path, onerror=make_writable)
    os.makedirs(path)
    return path


def scratch(name):
    """A fresh folder for one test script below KV_SCRATCH."""
    return fresh_dir(os.path.join(required_env("KV_SCRATCH"), name))


def write_tree(root, files, mtimes=None):
    """Creates files (relative '/' path -> bytes) below root; mtimes maps some of
    them to a modification time (seconds since the epoch)."""
    for rel, data in files.items():
        path = os.path.join(root, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if mtimes and rel in mtimes:
            os.utime(path, (mtimes[rel], mtimes[rel]))


def snapshot(root):
    """(files, dirs) below root: files maps relative '/' paths to contents,
    dirs is the set of relative folder paths."""
    files, dirs = {}, set()
    for current, subdirs, names in os.walk(root):
        rel_dir = os.path.relpath(current, root).replace(os.sep, "/")
        prefix = "" if rel_dir == "." else rel_dir + "/"
        for d in subdirs:
            dirs.add(prefix + d)
        for n in names:
            with open(os.path.join(current, n), "rb") as f:
                files[prefix + n] = f.read()
    return files, dirs


def parents(paths):
    """Every folder that holds one of the relative paths."""
    result = set()
    for p in paths:
        parts = p.rstrip("/").split("/")[:-1]
        for i in range(1, len(parts) + 1):
            result.add("/".join(parts[:i]))
    return result


def extra_blocks(extra):
    """The blocks of an extra field: {header id: data}."""
    blocks, i = {}, 0
    while i + 4 <= len(extra):
        ident, size = int.from_bytes(extra[i:i + 2], "little"), int.from_bytes(extra[i + 2:i + 4], "little")
        blocks[ident] = extra[i + 4:i + 4 + size]
        i += 4 + size
    return blocks


def dos_date_time(mtime):
    """The DOS date and time of a modification time, as zipfile reports it."""
    t = time.localtime(int(mtime))
    return (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec - t.tm_sec % 2)


def dos_mtime(mtime):
    """A modification time after a trip through a DOS date and time."""
    return time.mktime(dos_date_time(mtime) + (0, 0, -1))


def describe(mapping):
    """Short text of a files mapping for failure messages."""
    return {k: (v if len(v) <= 40 else v[:40] + b"...") for k, v in sorted(mapping.items())}
