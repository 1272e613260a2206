"""The blob store: received archives kept in a folder, each named by its SHA-256."""
import fcntl
import os
import re
import tempfile
import time

_SHA256 = re.compile(r"[0-9a-f]{64}")


def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class BlobStore:
    """A folder of archives named by their SHA-256 (blobs/<64 hex digits>), with
    a folder for uploads on their way in. On shared storage it serves several
    inbox processes: names are content hashes and files appear by atomic
    rename. One flat folder, so that one fsync of it makes a whole group of
    renames durable (ext4 and XFS index large folders)."""

    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.blobs = os.path.join(self.root, "blobs")
        self.incoming = os.path.join(self.root, "incoming")
        os.makedirs(self.blobs, exist_ok=True)
        os.makedirs(self.incoming, exist_ok=True)

    def new_incoming(self):
        """A new file for an upload under way, locked (flock) for as long as it
        stays open, so that a collection, in this process or another, leaves it
        alone; a process that ends, however it ends, lets its locks go. Should
        a collection have taken the file between its making and its lock,
        another is made."""
        while True:
            fd, path = tempfile.mkstemp(prefix="upload-", suffix=".part", dir=self.incoming)
            fcntl.flock(fd, fcntl.LOCK_EX)
            try:
                if os.stat(path).st_ino == os.fstat(fd).st_ino:
                    return os.fdopen(fd, "w+b"), path
            except FileNotFoundError:
                pass
            os.close(fd)

    def collect_incoming(self, locked_age=None):
        """Removes the files in incoming/ whose upload has ended without them:
        those no process holds locked; where the file system has no locks,
        those older than `locked_age` seconds (no upload lasts so long).
        Returns (files, bytes) removed."""
        files = removed = 0
        now = time.time()
        for name in os.listdir(self.incoming):
            path = os.path.join(self.incoming, name)
            try:
                fd = os.open(path, os.O_RDONLY)
            except (FileNotFoundError, IsADirectoryError):
                continue
            try:
                stat = os.fstat(fd)
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    gone = True
                except BlockingIOError:
                    gone = False  # an upload under way
                except OSError:
                    gone = locked_age is not None and now - stat.st_mtime >= locked_age
                if gone:
                    os.remove(path)
                    files += 1
                    removed += stat.st_size
            except FileNotFoundError:
                pass
            finally:
                os.close(fd)
        return files, removed

    def names(self):
        """The hashes of the blobs stored, with each one's size and time of change."""
        for entry in os.scandir(self.blobs):
            if len(entry.name) == 64:
                try:
                    stat = entry.stat()
                except FileNotFoundError:
                    continue
                yield entry.name, stat.st_size, stat.st_mtime

    def usage(self):
        """Bytes held by the blobs and by the files beside them in the data
        folder (the SQLite database and its journal), not by uploads under way."""
        total = sum(size for _, size, _ in self.names())
        for entry in os.scandir(self.root):
            if entry.is_file(follow_symlinks=False):
                total += entry.stat().st_size
        return total

    def free_space(self):
        """Bytes of the data folder's file system that an unprivileged writer may still use."""
        stat = os.statvfs(self.root)
        return stat.f_bavail * stat.f_frsize

    def discard(self, sha256, still_wanted, grace):
        """Removes a blob that no report refers to, unless it has changed within
        `grace` seconds or `still_wanted()` says a report now refers to it. It
        is locked and moved aside into incoming/ first (where a collection
        leaves a locked file alone): an upload of the same bytes that puts its
        file in place meanwhile has a fresh time or another inode, and is put
        back (the same bytes under the same name). Returns the bytes removed."""
        path = self.path(sha256)
        aside = os.path.join(self.incoming, f"orphan-{sha256}-{os.getpid()}.part")
        try:
            fd = os.open(path, os.O_RDONLY)
        except FileNotFoundError:
            return 0
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            os.rename(path, aside)
            held, moved = os.fstat(fd), os.stat(aside)
            if held.st_ino != moved.st_ino or time.time() - moved.st_mtime < grace or still_wanted():
                os.replace(aside, path)
                return 0
            os.remove(aside)
            return moved.st_size
        except FileNotFoundError:
            return 0
        finally:
            os.close(fd)

    def path(self, sha256):
        if not isinstance(sha256, str) or not _SHA256.fullmatch(sha256):
            raise ValueError("not a SHA-256")
        return os.path.join(self.blobs, sha256)

    def keep(self, incoming_path, sha256):
        """Moves a flushed upload to its place, atomically; an identical archive
        that is there already is replaced by the same bytes. Durable after the
        next sync()."""
        os.replace(incoming_path, self.path(sha256))

    def sync(self):
        """Makes the renames so far durable."""
        fsync_dir(self.blobs)
