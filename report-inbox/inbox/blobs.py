"""The blob store: received archives kept in a folder, each named by its SHA-256."""
import errno
import fcntl
import itertools
import os
import re
import time

_SHA256 = re.compile(r"[0-9a-f]{64}")
_NUMBERS = itertools.count()


def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class BlobStore:
    """A folder of archives named by their SHA-256 (blobs/<64 hex digits>), with
    a folder for uploads on their way in. On shared storage it serves several
    inbox processes: names are content hashes and files appear by an atomic
    link. One flat folder, so that one fsync of it makes a whole group of
    links durable (ext4 and XFS index large folders)."""

    def __init__(self, root, unnamed=None):
        self.root = os.path.abspath(root)
        self.blobs = os.path.join(self.root, "blobs")
        self.incoming = os.path.join(self.root, "incoming")
        os.makedirs(self.blobs, exist_ok=True)
        os.makedirs(self.incoming, exist_ok=True)
        # Whether uploads under way are files without a name (see new_incoming).
        self.unnamed = _unnamed_files_work(self.incoming) if unnamed is None else unnamed

    def new_incoming(self):
        """A new file for an upload under way, locked (a shared flock) for as
        long as it stays open, so that a collection, in this process or
        another, leaves it alone, and so does it once the file is the blob (see
        keep); a process that ends, however it ends, lets its locks go.
        Returns (file, path). Where the file system can (O_TMPFILE), the file
        has no name (path None) until keep links it into place: an upload that
        ends without it, or a process that dies, leaves nothing behind, and
        there is no name to make, check or remove. Elsewhere (NFS) it is named
        in incoming/; should a collection have taken it between its making and
        its lock, another is made."""
        if self.unnamed:
            try:
                fd = os.open(self.incoming, os.O_TMPFILE | os.O_RDWR | os.O_CLOEXEC, 0o600)
            except OSError as e:
                if e.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                    raise
                self.unnamed = False  # not on this file system after all
            else:
                _lock(fd, fcntl.LOCK_SH)
                return os.fdopen(fd, "w+b"), None
        while True:
            # A name of this process's own (what tempfile would make, with
            # less work for each upload).
            path = os.path.join(self.incoming, f"upload-{os.getpid()}-{next(_NUMBERS)}-{os.urandom(4).hex()}.part")
            try:
                fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
            except FileExistsError:
                continue
            _lock(fd, fcntl.LOCK_SH)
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
        """Removes a blob that no report refers to, unless an upload holds it
        (see keep), it has changed within `grace` seconds or `still_wanted()`
        says a report now refers to it. It is locked and moved aside into
        incoming/ first (where a collection leaves a locked file alone): an
        upload of the same bytes that puts its file in place meanwhile has a
        fresh time or another inode, and is put back (the same bytes under the
        same name). Returns the bytes removed."""
        path = self.path(sha256)
        aside = os.path.join(self.incoming, f"orphan-{sha256}-{os.getpid()}.part")
        try:
            fd = os.open(path, os.O_RDONLY)
        except FileNotFoundError:
            return 0
        try:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return 0  # an upload holds it: its row is on the way
            except OSError:
                pass  # a file system without locks: the grace period alone
            os.rename(path, aside)
            held, moved = os.fstat(fd), os.stat(aside)
            try:
                keep = held.st_ino != moved.st_ino or time.time() - moved.st_mtime < grace or still_wanted()
            except BaseException:  # the question could not be answered (the database failing): kept
                os.replace(aside, path)
                raise
            if keep:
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

    def keep(self, incoming, incoming_path, sha256):
        """Puts a flushed upload (the open file `incoming` at `incoming_path`,
        None when it has no name, from new_incoming, still locked) in its place under its hash, and
        returns a hold on the blob: an open file, locked shared, that keeps
        every collection and deletion, of this process or another, from
        removing it until the hold is closed (once the upload's row is
        committed or given up). An identical archive that is there already
        stays (the same bytes) and is the one held. The name in incoming/ goes.
        Durable after the next sync()."""
        path = self.path(sha256)
        while True:
            try:
                if incoming_path is None:
                    _link_unnamed(incoming.fileno(), path)
                else:
                    os.link(incoming_path, path)
                # The blob is the upload's own file, locked since its making:
                # no collection can have taken it since the link.
                hold = incoming
                break
            except FileExistsError:
                hold = _open_locked(path)
            if hold is None:  # removed between the two: put in place again
                continue
            os.utime(hold.fileno())  # fresh, for the grace period where there are no locks
            try:
                if os.stat(path).st_ino == os.fstat(hold.fileno()).st_ino:
                    break
            except FileNotFoundError:
                pass
            hold.close()  # a collection took it from under the lock's wait: again
        if incoming_path is not None:
            os.remove(incoming_path)
        if hold is not incoming:
            incoming.close()
        return hold

    def sync(self):
        """Makes the links so far durable."""
        fsync_dir(self.blobs)


def _unnamed_files_work(folder):
    """Whether files without a name can be made in `folder` and linked into
    place afterwards (O_TMPFILE, and /proc for the link): Linux on a local
    file system."""
    probe = os.path.join(folder, f"probe-{os.getpid()}-{os.urandom(4).hex()}")
    try:
        fd = os.open(folder, os.O_TMPFILE | os.O_RDWR | os.O_CLOEXEC, 0o600)
    except (OSError, AttributeError):
        return False
    try:
        _link_unnamed(fd, probe)
        os.remove(probe)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def _link_unnamed(fd, path):
    """Gives the unnamed file open as `fd` the name `path` (absolute):
    linkat() of its /proc link, followed. Only with a directory descriptor
    does Python call linkat() with AT_SYMLINK_FOLLOW rather than link(); both
    paths are absolute, so the descriptor is not used (any will do)."""
    os.link(f"/proc/self/fd/{fd}", path, src_dir_fd=fd, follow_symlinks=True)


def _lock(fd, operation):
    """flock, where the file system has locks (elsewhere the collections go
    by age alone)."""
    try:
        fcntl.flock(fd, operation)
    except OSError as e:
        if e.errno not in (errno.ENOLCK, errno.EOPNOTSUPP, errno.EINVAL):
            raise


def _open_locked(path):
    """The file at `path`, open and locked shared; None if there is none."""
    try:
        f = open(path, "rb")
    except FileNotFoundError:
        return None
    try:
        _lock(f.fileno(), fcntl.LOCK_SH)
    except BaseException:
        f.close()
        raise
    return f
