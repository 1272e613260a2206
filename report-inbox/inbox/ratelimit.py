"""Per-sender rate limits, kept in memory by each inbox process, and what one
sender is."""
import ipaddress
import time


def sender_key(address):
    """The key under which one sender is limited: an IPv4 address as it is, an
    IPv6 address by its /64 network (a site or line gets at least a /64, and
    its hosts pick addresses within it at will); an IPv4-mapped IPv6 address
    as the IPv4 address. Anything else (a name, "unknown") as it is."""
    if ":" not in address:
        return address
    try:
        ip = ipaddress.IPv6Address(address.partition("%")[0])
    except ValueError:
        return address
    if ip.ipv4_mapped is not None:
        return str(ip.ipv4_mapped)
    return f"{ipaddress.IPv6Address(int(ip) >> 64 << 64)}/64"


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

    def allow(self, key, cost=1):
        """Takes `cost` tokens from the key's bucket; False when it holds fewer."""
        if self.count <= 0:
            return True
        now = self.clock()
        tokens, last = self.buckets.get(key, (self.count, now))
        tokens = min(self.count, tokens + (now - last) * self.rate)
        if tokens < cost:
            self.buckets[key] = (tokens, now)
            return False
        self.buckets[key] = (tokens - cost, now)
        if len(self.buckets) > self.max_keys:
            self._prune(now)
        return True

    def _prune(self, now):
        for key, (tokens, last) in list(self.buckets.items()):
            if tokens + (now - last) * self.rate >= self.count:
                del self.buckets[key]
        while len(self.buckets) > self.max_keys:  # still full: forget the oldest
            del self.buckets[next(iter(self.buckets))]
