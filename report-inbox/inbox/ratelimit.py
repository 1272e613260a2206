"""Per-address rate limits, kept in memory by each inbox process."""
import time


class RateLimiter:
    """A token bucket per client address: `count` requests per `window` seconds,
    refilled continuously. The table is bounded: when it grows past `max_keys`,
    buckets that are full again (idle clients) are dropped."""

    def __init__(self, count, window, max_keys=100_000, clock=time.monotonic):
        self.count = count
        self.rate = count / window if window > 0 else 0.0
        self.max_keys = max_keys
        self.clock = clock
        self.buckets = {}

    def allow(self, key):
        if self.count <= 0:
            return True
        now = self.clock()
        tokens, last = self.buckets.get(key, (self.count, now))
        tokens = min(self.count, tokens + (now - last) * self.rate)
        if tokens < 1:
            self.buckets[key] = (tokens, now)
            return False
        self.buckets[key] = (tokens - 1, now)
        if len(self.buckets) > self.max_keys:
            self._prune(now)
        return True

    def _prune(self, now):
        for key, (tokens, last) in list(self.buckets.items()):
            if tokens + (now - last) * self.rate >= self.count:
                del self.buckets[key]
        while len(self.buckets) > self.max_keys:  # still full: forget the oldest
            del self.buckets[next(iter(self.buckets))]
