"""The blob store: received archives kept in a folder, each named by its SHA-256."""
import datetime
import os
import tempfile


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

    def clear_incoming(self, older_than=0):
        """Removes uploads that never finished (left by a process that stopped)."""
        now = datetime.datetime.now().timestamp()
        for name in os.listdir(self.incoming):
            path = os.path.join(self.incoming, name)
            try:
                if now - os.stat(path).st_mtime >= older_than:
                    os.remove(path)
            except FileNotFoundError:
                pass

    def new_incoming(self):
        fd, path = tempfile.mkstemp(prefix="upload-", suffix=".part", dir=self.incoming)
        return os.fdopen(fd, "w+b"), path

    def path(self, sha256):
        if len(sha256) != 64 or any(c not in "0123456789abcdef" for c in sha256):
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
