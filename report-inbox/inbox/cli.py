"""report-inbox: the command line.

  report-inbox serve --data DIR [--database URL] [--upload-address A] [--upload-port P] ...
  report-inbox migrate --data DIR [--database URL]
  report-inbox collect --data DIR [--database URL]
  report-inbox add-account NAME --data DIR [--database URL] [--role viewer|manager]
                                       (password from the terminal or stdin)
  report-inbox purge --older-than DAYS --data DIR [--database URL]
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
    serve.add_argument("--tls-cert", help="PEM certificate (with its chain): the upload listener speaks HTTPS")
    serve.add_argument("--tls-key", help="PEM private key of --tls-cert")
    serve.add_argument("--retention-days", type=float,
                       help="purge reports older than this many days, at start and then hourly (default: keep)")
    serve.add_argument("--smtp-host", help="mail server for notifications (default: no e-mail)")
    serve.add_argument("--smtp-port", type=int, help=f"default {d['smtp_port'].default}")
    serve.add_argument("--smtp-starttls", action="store_true", default=None, help="STARTTLS before anything else")
    serve.add_argument("--smtp-ca-file", help="CA certificate of the mail server (default: the system's)")
    serve.add_argument("--smtp-user", help="log in to the mail server as this user")
    serve.add_argument("--smtp-password-file", help="file whose first line is the SMTP password")
    serve.add_argument("--mail-from", help=f"sender of notifications (default {d['mail_from'].default})")
    serve.add_argument("--digest-hour", type=int, choices=range(24), metavar="0-23",
                       help=f"UTC hour of the daily digest (default {d['digest_hour'].default})")
    serve.add_argument("--notify-retry", type=float,
                       help="seconds before a failed notification is tried again, doubled each time up to an hour "
                            f"(default {d['notify_retry'].default:g})")
    blob_grace = dict(type=float, help="seconds an archive no report uses is still kept, as an upload of the same "
                                       "bytes may be committing it (default 3600, or twice --request-deadline when longer)")
    serve.add_argument("--blob-grace", **blob_grace)

    migrate = commands.add_parser("migrate", help="create or update the database schema")
    common(migrate)

    collect = commands.add_parser("collect", help="remove partial uploads and archives no report refers to")
    common(collect)

    account = commands.add_parser("add-account", help="create an account, or set a new password")
    account.add_argument("name")
    common(account)
    account.add_argument("--password-stdin", action="store_true", help="read the password from standard input")
    account.add_argument("--role", choices=("viewer", "manager"), default="manager",
                         help="the role of a new account (default manager)")

    purge = commands.add_parser("purge", help="delete the reports older than a number of days")
    common(purge)
    purge.add_argument("--older-than", type=float, required=True, metavar="DAYS")
    purge.add_argument("--blob-grace", **blob_grace)

    args = parser.parse_args(argv)
    if args.command == "serve" and bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    for name in ("older_than", "retention_days", "blob_grace", "notify_retry"):
        if (getattr(args, name, None) or 0) < 0:
            parser.error(f"--{name.replace('_', '-')} cannot be negative")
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
        if args.command == "purge":
            from .blobs import BlobStore
            from .retention import Retention
            count = Retention(db, BlobStore(settings.data), settings.blob_grace).purge(args.older_than)
            print(f"report-inbox: {count} reports older than {args.older_than:g} days deleted")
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
        created = db.set_account(args.name, hash_password(password), args.role)
        print(f"report-inbox: account {args.name!r} {'created' if created else 'has a new password'}")
        return 0
    finally:
        db.dispose()
