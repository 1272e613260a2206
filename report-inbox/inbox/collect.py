"""Collecting what no report needs, so that nothing piles up on disk: files of
uploads that ended without a report (a refused upload removes its own, but a
process that stops, however it stops, leaves those under way), and blobs that
no report refers to (a crash or a failed commit between an archive's rename
and its row, or reports removed). Run when the inbox starts, every
`collect_interval` seconds while it runs, and by `report-inbox collect`."""
import logging
import time

log = logging.getLogger("inbox.collect")

BATCH = 500  # hashes asked about in one query


class Collector:
    def __init__(self, settings, db, blobs, busy=frozenset()):
        self.db = db
        self.blobs = blobs
        # Hashes of uploads of this process between their rename and their
        # commit (a container the uploads keep up to date).
        self.busy = busy
        # Where the file system has no locks: no upload is under way longer.
        self.locked_age = settings.request_deadline + 60
        # A blob that changed within this time may belong to an upload of
        # another process between its rename and its commit.
        self.grace = max(3600.0, 2 * settings.request_deadline)

    def incoming(self):
        return self.blobs.collect_incoming(locked_age=self.locked_age)

    def orphans(self):
        """Removes the blobs no report refers to; returns (files, bytes)."""
        now = time.time()
        old = [name for name, _, changed in self.blobs.names() if now - changed >= self.grace]
        files = removed = 0
        for at in range(0, len(old), BATCH):
            batch = old[at:at + BATCH]
            referenced = self.db.referenced_blobs(batch)
            for sha256 in batch:
                if sha256 in referenced or sha256 in self.busy:
                    continue
                size = self.blobs.discard(
                    sha256, lambda: sha256 in self.busy or bool(self.db.referenced_blobs([sha256])), self.grace)
                if size:
                    files += 1
                    removed += size
        return files, removed

    def run(self):
        """Both collections; returns ((files, bytes) of partial uploads, (files, bytes) of blobs)."""
        partial, orphans = self.incoming(), self.orphans()
        if partial[0] or orphans[0]:
            log.info("collected %d partial uploads (%d bytes) and %d unreferenced archives (%d bytes)",
                     *partial, *orphans)
        return partial, orphans
