"""The bounds on what uploads may keep on disk: the whole data folder
(`max_data`), the space the file system must keep free for everything else
(`keep_free`: the database, so that logins, sessions and the pages go on
working when uploads are refused), and each sender's bytes over a window
(`sender_bytes` per `sender_window`, by address or IPv6 /64)."""
import math
import time

from .ratelimit import RateLimiter


FREE_SPACE_AGE = 1.0  # seconds


class Quota:
    """Checked once per upload, on its Content-Length, before anything is
    written. The data folder's use is counted when the inbox starts and at
    each collection; between counts the archives kept are added to it and the
    uploads under way in this process are held against it. Processes that
    share a folder see each other's work at the next count."""

    def __init__(self, settings, blobs):
        self.blobs = blobs
        self.max_data = settings.max_data
        self.keep_free = settings.keep_free
        self.senders = RateLimiter(settings.sender_bytes, settings.sender_window)
        self.used = blobs.usage() if self.max_data else 0
        self.reserved = 0  # Content-Length of the uploads under way
        # The file system's free space, asked at most once a FREE_SPACE_AGE
        # (a call that waits on a network file system, on the event loop), less
        # what this process has kept since.
        self.free = self.free_at = None

    def recount(self):
        self.free_at = None  # asked again at the next upload
        if self.max_data:
            self.used = self.blobs.usage()

    def admit(self, key, length):
        """Holds `length` bytes for an upload of sender `key`; returns None, or
        (status, reason, seconds to wait or None) when a bound would be passed."""
        if self.max_data and self.used + self.reserved + length > self.max_data:
            return 507, "the inbox holds as much as it may; try again later", None
        if self.keep_free and self.free_space() - self.reserved - length < self.keep_free:
            return 507, "the inbox's disk is full; try again later", None
        if not self.senders.allow(key, length):
            return 429, "too many bytes from this address; try again later", \
                math.ceil(length / self.senders.rate) if self.senders.rate else None
        self.reserved += length
        return None

    def free_space(self):
        now = time.monotonic()
        if self.free_at is None or now - self.free_at >= FREE_SPACE_AGE:
            self.free, self.free_at = self.blobs.free_space(), now
        return self.free

    def release(self, length, kept):
        """Ends an upload's hold; `kept`: bytes it added to the data folder."""
        self.reserved -= length
        self.used += kept
        if self.free is not None:
            self.free -= kept
