"""Collecting what no report needs, so that nothing piles up on disk: files of
uploads that ended without a report (a refused upload removes its own, but a
process that stops, however it stops, leaves those under way), and blobs that
no report refers to (a crash or a failed commit between an archive's rename
and its row, or reports deleted). Run when the inbox starts, every
`collect_interval` seconds while it runs, and by `report-inbox collect`; the
deletions (retention.py) remove their reports' archives through the same
`BlobCollector`.

An archive is named by its content, so an upload of the same bytes may have
just put it back while its row is not yet committed. An archive no report
refers to therefore goes only when no upload of this process is between its
rename and its commit (`busy`), no upload of any process holds it (see
BlobStore.keep), it is older than the grace period (where a file system has
no locks), and no report refers to it once it is locked and moved aside (see
BlobStore.discard)."""
import logging
import time

from .blobs import fsync_dir

log = logging.getLogger("inbox.collect")

BATCH = 500  # hashes asked about in one query


class BlobCollector:
    """Removes the archives that no report refers to, under the rules above."""

    def __init__(self, db, blobs, grace, busy=frozenset()):
        self.db = db
        self.blobs = blobs
        self.grace = grace
        # Hashes of uploads of this process between their rename and their
        # commit (a container the uploads keep up to date).
        self.busy = busy

    def wanted(self, sha256):
        return sha256 in self.busy or bool(self.db.referenced_blobs([sha256]))

    def remove_unused(self, hashes, grace=None):
        """Removes those of the archives `hashes` that no report uses and that
        are older than the grace period; returns (files, bytes) removed."""
        grace = self.grace if grace is None else grace
        hashes = sorted(hashes)
        files = removed = 0
        for at in range(0, len(hashes), BATCH):
            batch = hashes[at:at + BATCH]
            referenced = self.db.referenced_blobs(batch)
            for sha256 in batch:
                if sha256 in referenced or sha256 in self.busy:
                    continue
                try:
                    size = self.blobs.discard(sha256, lambda: self.wanted(sha256), grace)
                except ValueError:  # not a blob's name
                    continue
                if size:
                    files += 1
                    removed += size
        if files:
            fsync_dir(self.blobs.blobs)  # a deleted report's archive stays gone
        return files, removed

    def sweep(self):
        """Removes every archive no report uses that is past the grace period."""
        now = time.time()
        return self.remove_unused(name for name, _, changed in self.blobs.names() if now - changed >= self.grace)


def remove_uncommitted(db, blobs, sha256, others_busy):
    """Removes at once the archive of an upload whose row could not be
    committed (the client hears 503 and sends it again), unless a report uses
    it or `others_busy()` says another upload of this process with the same
    bytes is between its rename and its commit (asked once the archive is
    locked and moved aside, as the collection does). Returns the bytes removed."""
    def wanted():
        return others_busy() or bool(db.referenced_blobs([sha256]))

    try:
        return 0 if wanted() else blobs.discard(sha256, wanted, 0)
    except Exception:  # noqa: BLE001 - the database may still be failing: the collection takes it later
        log.warning("the archive %s of a failed commit is left to the collection", sha256)
        return 0


class Collector:
    def __init__(self, settings, db, blobs, busy=frozenset()):
        self.blobs = blobs
        self.archives = BlobCollector(db, blobs, settings.blob_grace, busy)
        # Where the file system has no locks: no upload is under way longer.
        self.locked_age = settings.request_deadline + 60

    def incoming(self):
        return self.blobs.collect_incoming(locked_age=self.locked_age)

    def orphans(self):
        """Removes the blobs no report refers to; returns (files, bytes)."""
        return self.archives.sweep()

    def run(self):
        """Both collections; returns ((files, bytes) of partial uploads, (files, bytes) of blobs)."""
        partial, orphans = self.incoming(), self.orphans()
        if partial[0] or orphans[0]:
            log.info("collected %d partial uploads (%d bytes) and %d unreferenced archives (%d bytes)",
                     *partial, *orphans)
        return partial, orphans
