#!/usr/bin/env python3
"""Deterministic generators of the benchmark trees (standard library only).

    gen_trees.py [--out DIR] [--seed N] [--scale F] [TREE ...]

Trees (TREE names; all when none is given):
  mixed       about 200 MB in about 2,000 files in nested folders: log and text
              files (compressible), random data (incompressible) and many
              small files
  many-small  20,000 files of 0 to 4 KB in 200 folders
  big-log     one 200 MB log file (timestamps, levels, threads, components,
              varying messages, the odd stack trace)
  one-mb      one 1 MB log file: the memory baseline for big-log

--scale multiplies sizes and file counts (0.05 for a quick smoke run; one-mb
keeps its size). Each tree goes to DIR/<TREE>; DIR/<TREE>.stamp records what
was generated, and a tree whose stamp matches is left as it is. The same seed
and scale give the same bytes.
"""

import argparse
import bisect
import json
import os
import random
import shutil
import sys
import time

GENERATOR_VERSION = 1
MB = 1 << 20

# ---------------------------------------------------------------------------
# Vocabulary shared by the text and log generators, built from the seed.


class Vocabulary:
    def __init__(self, rng):
        syllables = ["ka", "ro", "mi", "ten", "dor", "al", "ve", "sun", "li", "mar", "po", "zen", "tra", "ex",
                     "on", "qua", "bel", "ri", "nos", "ut", "fe", "gan", "sil", "ho", "cre", "dia", "mon", "pe"]
        words = set()
        while len(words) < 3000:
            words.add("".join(rng.choice(syllables) for _ in range(rng.choice((1, 2, 2, 3, 3, 4)))))
        self.words = sorted(words)
        rng.shuffle(self.words)
        # Zipf-like frequencies: a few words are very common, most are rare.
        self.word_cum = list(_cumulative([1.0 / (i + 1) for i in range(len(self.words))]))
        self.users = ["%s.%s" % (rng.choice(self.words), rng.choice(self.words)) for _ in range(400)]
        self.ips = ["10.%d.%d.%d" % (rng.randrange(256), rng.randrange(256), rng.randrange(1, 255)) for _ in range(250)]
        self.hosts = ["%s-%02d.internal.example" % (rng.choice(self.words), rng.randrange(1, 40)) for _ in range(30)]
        self.tables = ["orders", "users", "sessions", "invoices", "products", "stock", "audit_log", "payments",
                       "shipments", "customers", "price_rules", "coupons", "carts", "reviews", "tickets"]
        self.paths = []
        for _ in range(180):
            depth = rng.randrange(1, 4)
            self.paths.append("/" + "/".join(rng.choice(self.words) for _ in range(depth)))
        self.components = ["http.server", "http.client", "db.pool", "db.query", "auth.session", "cache.lru",
                           "scheduler", "storage.blob", "mail.outbox", "api.orders", "api.users", "metrics",
                           "config", "worker.queue", "backup.job", "search.index", "billing", "notify.push"]
        self.jobs = ["nightly-export", "invoice-run", "cache-warmup", "index-rebuild", "mail-digest",
                     "stock-sync", "cleanup-temp", "report-weekly"]
        self.exceptions = ["java.io.IOException: Connection reset by peer",
                           "java.net.SocketTimeoutException: Read timed out",
                           "java.sql.SQLTransientConnectionException: pool exhausted",
                           "java.lang.IllegalStateException: session already closed",
                           "java.lang.NullPointerException"]
        self.sentences = [" ".join(self.word(rng.random()) for _ in range(rng.randrange(3, 15)))
                          for _ in range(400)]
        self.frames = ["com.korvel.%s.%s%s.%s(%s.java:%d)" % (rng.choice(self.components), rng.choice(self.words).title(),
                                                              rng.choice(("Handler", "Service", "Repository", "Client")),
                                                              rng.choice(("run", "handle", "execute", "load", "send")),
                                                              rng.choice(self.words).title(), rng.randrange(20, 900))
                       for _ in range(60)]

    def word(self, r):
        """The word at r (0 <= r < 1) of the cumulative frequencies."""
        return self.words[bisect.bisect(self.word_cum, r * self.word_cum[-1])]


def _cumulative(weights):
    total = 0.0
    for w in weights:
        total += w
        yield total


# ---------------------------------------------------------------------------
# Log lines


LEVELS = (("INFO ", 70), ("DEBUG", 17), ("WARN ", 8), ("ERROR", 3), ("TRACE", 2))


class LogWriter:
    """Produces log text: one line per event, timestamps always increasing."""

    def __init__(self, rng, vocab, start_ms=1678780800000):
        self.rng = rng
        self.v = vocab
        self.ms = start_ms
        self.level_names = [name for name, _ in LEVELS]
        self.level_cum = list(_cumulative([w for _, w in LEVELS]))
        self.day_cache = (None, None)
        self.carry = ""
        # (weight, message, loggers that log it)
        self.templates = [
            (14, self._http_get, ("http.server",)), (6, self._http_post, ("api.orders", "http.server")),
            (10, self._query, ("db.query",)), (5, self._pool, ("db.pool",)),
            (4, self._session, ("auth.session",)), (8, self._cache, ("cache.lru", "search.index")),
            (3, self._job, ("scheduler", "backup.job")), (3, self._retry, ("http.client", "notify.push")),
            (5, self._login, ("auth.session", "api.users")), (1, self._config, ("config",)),
            (8, self._heartbeat, ("metrics",)), (4, self._metrics, ("metrics",)),
            (4, self._wrote, ("storage.blob",)), (5, self._request_done, ("http.server", "api.orders")),
            (6, self._text, ("mail.outbox", "billing", "worker.queue")),
        ]
        self.template_cum = list(_cumulative([t[0] for t in self.templates]))
        self.loggers = {}
        for _, _, sources in self.templates:
            for c in sources:
                self.loggers[c] = "com.korvel.%s.%s%s" % (c, c.split(".")[-1].title(), "Service")
        self.templates = [(w, m, tuple(self.loggers[c] for c in sources)) for w, m, sources in self.templates]

    def _stamp(self):
        day = self.ms // 86400000
        if self.day_cache[0] != day:
            t = time.gmtime(day * 86400)
            self.day_cache = (day, "%04d-%02d-%02d " % (t.tm_year, t.tm_mon, t.tm_mday))
        rest = self.ms % 86400000
        h, rest = divmod(rest, 3600000)
        m, rest = divmod(rest, 60000)
        s, ms = divmod(rest, 1000)
        return "%s%02d:%02d:%02d.%03d" % (self.day_cache[1], h, m, s, ms)

    # Message templates; each takes the rng's random() bound method.
    def _http_get(self, r, ri, v):
        return "GET %s %d %dB in %dms from %s" % (v.paths[int(r() ** 2 * len(v.paths))],
                                                 (200, 200, 200, 200, 304, 404)[ri(6)], 512 * ri(120),
                                                 int(r() ** 3 * 400), v.ips[int(r() ** 2 * len(v.ips))])

    def _http_post(self, r, ri, v):
        return "POST /api/orders/%d %d %dms user=%s" % (ri(900000), (201, 200, 400, 409)[ri(4)], ri(900),
                                                        v.users[ri(len(v.users))])

    def _query(self, r, ri, v):
        return "Query executed in %d ms: SELECT * FROM %s WHERE id = %d" % (int(r() ** 3 * 250),
                                                                          v.tables[ri(len(v.tables))], ri(100000))

    def _pool(self, r, ri, v):
        return "Connection pool stats: active=%d idle=%d waiting=%d max=32" % (ri(32), ri(16), ri(4))

    def _session(self, r, ri, v):
        return "Session %08x created for user %s (%s)" % (self.rng.getrandbits(32), v.users[ri(len(v.users))],
                                                          v.ips[ri(len(v.ips))])

    def _cache(self, r, ri, v):
        return "Cache miss for key %s:%d; loading from store" % (v.tables[ri(len(v.tables))], ri(50000))

    def _job(self, r, ri, v):
        return "Job %s finished: %d items processed, %d skipped, took %d.%03ds" % (
            v.jobs[ri(len(v.jobs))], ri(20000), ri(50), ri(600), ri(1000))

    def _retry(self, r, ri, v):
        return "Retrying request to %s (attempt %d/5) after timeout of %d ms" % (v.hosts[ri(len(v.hosts))],
                                                                                ri(5) + 1, (1000, 2000, 5000)[ri(3)])

    def _login(self, r, ri, v):
        return "User %s logged in from %s" % (v.users[ri(len(v.users))], v.ips[ri(len(v.ips))])

    def _config(self, r, ri, v):
        return "Configuration reloaded from /etc/korvel/%s.conf (%d keys)" % (v.words[ri(40)], ri(200))

    def _heartbeat(self, r, ri, v):
        return "Heartbeat OK node=%s latency=%dms" % (v.hosts[ri(len(v.hosts))], int(r() ** 3 * 80) + 1)

    def _metrics(self, r, ri, v):
        return "Flushed %d metrics to collector in %d ms" % (ri(3000), ri(120))

    def _wrote(self, r, ri, v):
        return "Wrote %d bytes to /var/lib/korvel%s.dat" % (ri(1 << 20), v.paths[ri(len(v.paths))])

    def _request_done(self, r, ri, v):
        return "Request id=%08x completed status=%d" % (self.rng.getrandbits(32), (200, 200, 200, 500)[ri(4)])

    def _text(self, r, ri, v):
        return v.sentences[int(r() ** 2 * len(v.sentences))]

    def text(self, size, carry=False):
        """Log text of exactly size bytes. The last line is cut; with carry its
        rest begins the text of the next call, as in one long file."""
        rng, v = self.rng, self.v
        r, ri = rng.random, rng.randrange
        lines = [self.carry] if carry else []
        length = len(lines[0]) if carry else 0
        level_cum, level_names = self.level_cum, self.level_names
        level_total = level_cum[-1]
        template_cum, templates = self.template_cum, self.templates
        template_total = template_cum[-1]
        threads = ("http-nio-8080-exec-", "pool-2-thread-")
        while length < size:
            self.ms += int(r() ** 2 * 60)
            level = level_names[bisect.bisect(level_cum, r() * level_total)]
            _, message, sources = templates[bisect.bisect(template_cum, r() * template_total)]
            line = "%s %s [%s%d] %s - %s\n" % (self._stamp(), level, threads[ri(2)], ri(8) + 1,
                                               sources[ri(len(sources))], message(r, ri, v))
            if level == "ERROR" and r() < 0.7:
                line += "%s\n%s" % (v.exceptions[ri(len(v.exceptions))],
                                    "".join("    at %s\n" % v.frames[ri(len(v.frames))] for _ in range(ri(8) + 3)))
            lines.append(line)
            length += len(line)
        data = "".join(lines).encode("ascii")
        if carry:
            self.carry = data[size:].decode("ascii")
        return data[:size]


def prose(rng, vocab, size):
    """Text of exactly size bytes: sentences and paragraphs of vocabulary words."""
    r, ri = rng.random, rng.randrange
    parts = []
    length = 0
    while length < size:
        sentence = " ".join(vocab.word(r()) for _ in range(ri(14) + 4))
        sentence = sentence[0].upper() + sentence[1:] + (". ", ". ", "? ", ".\n\n")[ri(4)]
        parts.append(sentence)
        length += len(sentence)
    return "".join(parts).encode("ascii")[:size]


def csv_rows(rng, vocab, size):
    """Comma-separated records of exactly size bytes."""
    ri = rng.randrange
    parts = ["id,date,customer,product,quantity,price,status\n"]
    length = len(parts[0])
    n = 0
    while length < size:
        n += 1
        row = "%d,2023-%02d-%02d,%s,%s-%04d,%d,%d.%02d,%s\n" % (
            n, ri(12) + 1, ri(28) + 1, vocab.users[ri(len(vocab.users))], vocab.words[ri(200)], ri(10000),
            ri(20) + 1, ri(900), ri(100), ("open", "paid", "shipped", "returned")[ri(4)])
        parts.append(row)
        length += len(row)
    return "".join(parts).encode("ascii")[:size]


# ---------------------------------------------------------------------------
# Trees


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def spread(rng, count, total, low, high):
    """count sizes, log-uniform between low and high, scaled to add up to total."""
    import math
    raw = [math.exp(rng.uniform(math.log(low), math.log(high))) for _ in range(count)]
    factor = total / sum(raw)
    sizes = [max(1, int(x * factor)) for x in raw]
    sizes[-1] += total - sum(sizes)
    return sizes


def make_folders(rng, root, count, vocab):
    """About count nested folders below root (depth up to 4); returns them all."""
    folders = [root]
    while len(folders) < count + 1:
        parent = folders[rng.randrange(len(folders))]
        if parent.count(os.sep) - root.count(os.sep) >= 4:
            continue
        name = "%s_%02d" % (vocab.words[rng.randrange(300)], rng.randrange(100))
        path = os.path.join(parent, name)
        if path in folders:
            continue
        os.mkdir(path)
        folders.append(path)
    return folders


def gen_mixed(root, rng, scale):
    vocab = Vocabulary(rng)
    log = LogWriter(rng, vocab)
    total = int(200 * MB * scale)
    files = max(40, int(2000 * scale))
    small_count = files * 3 // 4                 # configuration, notes, fragments: 0-8 KB
    random_count = max(4, files * 7 // 100)      # images, archives: incompressible
    text_count = files - small_count - random_count
    small_sizes = [rng.randrange(8193) for _ in range(small_count)]
    rest = total - sum(small_sizes)
    random_sizes = spread(rng, random_count, rest * 45 // 100, 64 * 1024, 4 * MB)
    text_sizes = spread(rng, text_count, rest - sum(random_sizes), 16 * 1024, 3 * MB)

    folders = make_folders(rng, root, max(8, files // 16), vocab)
    jobs = [("small", s) for s in small_sizes] + [("random", s) for s in random_sizes] + \
           [("text", s) for s in text_sizes]
    rng.shuffle(jobs)
    names = set()
    for i, (kind, size) in enumerate(jobs):
        folder = folders[rng.randrange(len(folders))]
        if kind == "random":
            ext = (".jpg", ".png", ".zip", ".bin")[rng.randrange(4)]
            data = rng.randbytes(size)
        else:
            choice = rng.randrange(4)
            if choice == 0:
                ext, data = ".log", log.text(size)
            elif choice == 1:
                ext, data = ".txt", prose(rng, vocab, size)
            elif choice == 2:
                ext, data = ".csv", csv_rows(rng, vocab, size)
            else:
                ext, data = ".ini", prose(rng, vocab, size) if size < 4096 else log.text(size)
        path = os.path.join(folder, "%s_%04d%s" % (vocab.words[rng.randrange(len(vocab.words))], i, ext))
        assert path not in names
        names.add(path)
        write_file(path, data)


def gen_many_small(root, rng, scale):
    vocab = Vocabulary(rng)
    log = LogWriter(rng, vocab)
    files = max(100, int(20000 * scale))
    tops = max(2, int(20 * scale ** 0.5))
    leaves_per_top = max(2, int(round(max(2, int(200 * scale)) / tops)))
    leaves = []
    for t in range(tops):
        top = os.path.join(root, "group_%02d" % t)
        os.mkdir(top)
        for l in range(leaves_per_top):
            leaf = os.path.join(top, "%s_%03d" % (vocab.words[l], l))
            os.mkdir(leaf)
            leaves.append(leaf)
    for i in range(files):
        leaf = leaves[i % len(leaves)]
        size = rng.randrange(4097)
        kind = rng.randrange(10)
        if kind < 4:
            ext, data = ".txt", prose(rng, vocab, size)
        elif kind < 7:
            ext, data = ".log", log.text(size)
        elif kind < 9:
            ext, data = ".csv", csv_rows(rng, vocab, size)
        else:
            ext, data = ".bin", rng.randbytes(size)
        write_file(os.path.join(leaf, "item_%05d%s" % (i, ext)), data)


def gen_log_file(root, rng, size, name):
    vocab = Vocabulary(rng)
    log = LogWriter(rng, vocab)
    with open(os.path.join(root, name), "wb") as f:
        left = size
        while left > 0:
            n = min(4 * MB, left)
            f.write(log.text(n, carry=True))
            left -= n


TREES = {
    "mixed": lambda root, rng, scale: gen_mixed(root, rng, scale),
    "many-small": lambda root, rng, scale: gen_many_small(root, rng, scale),
    "big-log": lambda root, rng, scale: gen_log_file(root, rng, int(200 * MB * scale), "server.log"),
    "one-mb": lambda root, rng, scale: gen_log_file(root, rng, MB, "server.log"),
}


def tree_stats(root):
    files = total = 0
    for folder, _, names in os.walk(root):
        for name in names:
            files += 1
            total += os.path.getsize(os.path.join(folder, name))
    return files, total


def generate(out, name, seed, scale, quiet=False):
    """Generates one tree unless its stamp says it is there; returns the stamp."""
    root = os.path.join(out, name)
    stamp_path = root + ".stamp"
    wanted = {"tree": name, "seed": seed, "scale": scale if name != "one-mb" else 1.0,
              "version": GENERATOR_VERSION}
    try:
        with open(stamp_path) as f:
            stamp = json.load(f)
        if all(stamp.get(k) == v for k, v in wanted.items()) and os.path.isdir(root):
            return stamp
    except (OSError, ValueError):
        pass
    started = time.monotonic()
    if os.path.lexists(stamp_path):
        os.remove(stamp_path)
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(root)
    rng = random.Random("%s:%d" % (name, seed))
    TREES[name](root, rng, wanted["scale"])
    files, total = tree_stats(root)
    stamp = dict(wanted, files=files, bytes=total)
    with open(stamp_path + ".tmp", "w") as f:
        json.dump(stamp, f)
    os.replace(stamp_path + ".tmp", stamp_path)
    if not quiet:
        print("generated %s: %d files, %.1f MB in %.1f s" % (name, files, total / MB, time.monotonic() - started),
              file=sys.stderr)
    return stamp


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join("build", "win32", "bench-data"))
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("trees", nargs="*", metavar="TREE")
    args = parser.parse_args()
    for name in args.trees:
        if name not in TREES:
            parser.error("unknown tree %s (one of: %s)" % (name, ", ".join(sorted(TREES))))
    os.makedirs(args.out, exist_ok=True)
    for name in args.trees or sorted(TREES):
        stamp = generate(args.out, name, args.seed, args.scale)
        print("%s: %d files, %d bytes" % (name, stamp["files"], stamp["bytes"]))


if __name__ == "__main__":
    main()
