"""The inbox's settings, with their defaults (the command line sets them)."""
import dataclasses
import os


@dataclasses.dataclass
class Settings:
    data: str  # the data folder: blobs, uploads under way, and the SQLite database
    database_url: str = None  # default: SQLite in the data folder
    upload_address: str = "0.0.0.0"
    upload_port: int = 80  # the tool posts to port 80 unless its server.ini names another
    upload_paths: tuple = ("/reports/upload",)
    pages_address: str = "127.0.0.1"  # behind a TLS reverse proxy
    pages_port: int = 8080
    max_upload: int = 64 << 20  # bytes of body
    read_timeout: float = 30.0  # seconds without a byte from the client
    request_deadline: float = 600.0  # seconds for a whole upload
    rate_count: int = 30  # uploads per address ...
    rate_window: float = 60.0  # ... in this many seconds
    min_rate: int = 4096  # bytes a second a body must come at, on average, after the first read_timeout
    max_connections: int = 256  # per listener: requests under way, and connections still sending headers
    max_connections_per_address: int = 16  # open connections per sender (address, or IPv6 /64); 0: no share
    max_data: int = 0  # bytes the data folder may hold (archives and database); 0: no bound
    keep_free: int = 1 << 30  # bytes of the file system left free for the database and the pages
    sender_bytes: int = 1 << 30  # bytes of uploads per sender ...
    sender_window: float = 86400.0  # ... in this many seconds; 0 bytes: no limit
    keep_unreadable: bool = False  # keep bodies that are no readable archive (else 422, nothing kept)
    collect_interval: float = 600.0  # seconds between collections of partial uploads and unreferenced archives
    commit_timeout: float = 30.0  # seconds an upload waits for its row to be committed
    duplicate_window: float = 86400.0  # seconds in which an identical upload is the same report
    codepage: str = "cp1252"  # of report text whose bytes do not tell it
    secure_cookies: bool = False  # set behind TLS: cookies go out only over HTTPS
    session_hours: float = 12.0
    forwarded_allow_ips: str = None  # the proxy's address, whose X-Forwarded-For is believed
    tls_cert: str = None  # PEM certificate (chain) of the upload listener: uploads over HTTPS
    tls_key: str = None  # its PEM private key
    retention_days: float = None  # reports older than this are purged (hourly); None: kept
    smtp_host: str = None  # notifications by e-mail go through this server; None: no e-mail
    smtp_port: int = 25
    smtp_starttls: bool = False
    smtp_ca_file: str = None  # the CA of the mail server's certificate, when not a public one
    smtp_user: str = None
    smtp_password_file: str = None  # first line: the SMTP password (kept out of the command line)
    mail_from: str = "report-inbox@localhost"
    digest_hour: int = 7  # UTC hour from which the daily digest goes out
    notify_retry: float = 60.0  # seconds before the first retry of a notification; doubled each time
    # Seconds an archive no report uses is still kept (an upload of another process may be committing it);
    # None: an hour, or twice request_deadline when that is longer.
    blob_grace: float = None

    def __post_init__(self):
        self.data = os.path.abspath(self.data)
        if self.blob_grace is None:
            self.blob_grace = max(3600.0, 2 * self.request_deadline)
        if not self.database_url:
            self.database_url = "sqlite:///" + os.path.join(self.data, "inbox.db")
