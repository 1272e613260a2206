"""report-inbox: the command line.

  report-inbox serve --data DIR [--database URL] [--upload-address A] [--upload-port P] ...
  report-inbox migrate --data DIR [--database URL]
  report-inbox collect --data DIR [--database URL]
  report-inbox add-account NAME --data DIR [--database URL]   (password from the terminal or stdin)
"""
import argparse
import getpass
import logging
import os
import sys

from .config import Settings


def _settings(args):
    fields = {k: v for k, v in vars(args).items() if k in Settings.__dataclass_fields__ and v is not None}
    if args.database:
        fields["database_url"] = args.database
    if fields.get("upload_paths"):
        fields["upload_paths"] = tuple(fields["upload_paths"])
    return Settings(**fields)


def _codepage(value):
    import codecs
    try:
        codecs.lookup(value)
    except LookupError:
        raise argparse.ArgumentTypeError(f"no code page named {value!r}") from None
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(prog="report-inbox", description="The report inbox for kvBugReporter.")
    commands = parser.add_subparsers(dest="command", required=True)

    def common(p):
        p.add_argument("--data", required=True, help="data folder: archives, and the SQLite database by default")
        p.add_argument("--database", help="database URL, e.g. postgresql://user@host/inbox (default: SQLite in DIR)")

    serve = commands.add_parser("serve", help="receive uploads and serve the pages")
    common(serve)
    d = Settings.__dataclass_fields__
    serve.add_argument("--upload-address", help=f"default {d['upload_address'].default}")
    serve.add_argument("--upload-port", type=int, help=f"default {d['upload_port'].default}")
    serve.add_argument("--upload-path", dest="upload_paths", action="append",
                       help=f"request path of uploads, repeatable (default {d['upload_paths'].default[0]})")
    serve.add_argument("--pages-address", help=f"default {d['pages_address'].default}")
    serve.add_argument("--pages-port", type=int, help=f"default {d['pages_port'].default}; 0: no pages")
    serve.add_argument("--max-upload", type=int, help="bytes (default 64 MB)")
    serve.add_argument("--read-timeout", type=float, help="seconds (default 30)")
    serve.add_argument("--request-deadline", type=float, help="seconds for a whole upload (default 600)")
    serve.add_argument("--rate-count", type=int, help="uploads per address per window (default 30; 0: no limit)")
    serve.add_argument("--rate-window", type=float, help="seconds (default 60)")
    serve.add_argument("--min-rate", type=int,
                       help="bytes a second a body must come at after the first read timeout (default 4096; 0: none)")
    serve.add_argument("--max-connections", type=int, help="per listener (default 256)")
    serve.add_argument("--commit-timeout", type=float, help="seconds an upload waits for the database (default 30)")
    serve.add_argument("--duplicate-window", type=float,
                       help="seconds in which an identical upload is the same report (default 86400)")
    serve.add_argument("--codepage", type=_codepage,
                       help="code page of report text whose bytes do not tell it (default cp1252)")
    serve.add_argument("--max-connections-per-address", type=int,
                       help="open connections per address or IPv6 /64, per listener (default 16; 0: no share)")
    serve.add_argument("--max-data", type=int, help="bytes the data folder may hold (default 0: no bound)")
    serve.add_argument("--keep-free", type=int,
                       help="bytes of the disk kept free for the database and the pages (default 1 GB)")
    serve.add_argument("--sender-bytes", type=int,
                       help="bytes of uploads per address or IPv6 /64 per sender window (default 1 GB; 0: no limit)")
    serve.add_argument("--sender-window", type=float, help="seconds (default 86400)")
    serve.add_argument("--keep-unreadable", action="store_true", default=None,
                       help="keep bodies that are no readable archive (default: refused with 422)")
    serve.add_argument("--collect-interval", type=float,
                       help="seconds between collections of partial uploads and unreferenced archives "
                            "(default 600; 0: only at start)")
    serve.add_argument("--secure-cookies", action="store_true", default=None,
                       help="mark cookies Secure (the pages are served over HTTPS by a proxy)")
    serve.add_argument("--forwarded-allow-ips", help="the proxy's address; its X-Forwarded-For is believed")

    migrate = commands.add_parser("migrate", help="create or update the database schema")
    common(migrate)

    collect = commands.add_parser("collect", help="remove partial uploads and archives no report refers to")
    common(collect)

    account = commands.add_parser("add-account", help="create an account, or set a new password")
    account.add_argument("name")
    common(account)
    account.add_argument("--password-stdin", action="store_true", help="read the password from standard input")

    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(name)s %(levelname)s %(message)s")
    settings = _settings(args)
    os.makedirs(settings.data, exist_ok=True)

    from .queries import Database  # after the arguments: --help needs no database driver
    if args.command == "serve":
        from .server import serve
        return 0 if serve(settings) else 1
    db = Database(settings.database_url)
    try:
        version = db.migrate()
        if args.command == "migrate":
            print(f"report-inbox: schema revision {version}")
            return 0
        if args.command == "collect":
            from .blobs import BlobStore
            from .collect import Collector
            (partial, partial_bytes), (orphans, orphan_bytes) = Collector(settings, db, BlobStore(settings.data)).run()
            print(f"report-inbox: removed {partial} partial uploads ({partial_bytes} bytes) and {orphans} archives "
                  f"no report refers to ({orphan_bytes} bytes)")
            return 0
        from .passwords import hash_password
        if args.password_stdin or not sys.stdin.isatty():
            password = sys.stdin.readline().rstrip("\r\n")
        else:
            password = getpass.getpass("Password: ")
            if getpass.getpass("Again: ") != password:
                print("report-inbox: the passwords differ", file=sys.stderr)
                return 1
        if len(password) < 10:
            print("report-inbox: a password needs at least 10 characters", file=sys.stderr)
            return 1
        created = db.set_account(args.name, hash_password(password))
        print(f"report-inbox: account {args.name!r} {'created' if created else 'has a new password'}")
        return 0
    finally:
        db.dispose()
