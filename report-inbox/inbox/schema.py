"""The database's tables, one schema for SQLite and PostgreSQL, and their
migration: Alembic's revisions in migrations/versions, applied by the inbox
itself (`report-inbox migrate`, and at every start)."""
import os

import alembic.command
import alembic.config
import alembic.migration
import alembic.script
import alembic.util
import sqlalchemy as sa

from .engine import make_engine

metadata = sa.MetaData()

reports = sa.Table(
    "reports", metadata,
    sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
    sa.Column("received_at", sa.DateTime, nullable=False, index=True),  # UTC
    sa.Column("client_address", sa.String(64), nullable=False),
    sa.Column("user_name", sa.Text, nullable=False, index=True),
    sa.Column("version", sa.Text, nullable=False, index=True),
    sa.Column("description", sa.Text, nullable=False),
    sa.Column("filename", sa.Text, nullable=False),
    sa.Column("header_line", sa.LargeBinary, nullable=False),  # exactly as it came
    sa.Column("codepage", sa.String(16)),  # of the text; NULL: cp1252 (reports kept before it was told)
    sa.Column("sha256", sa.String(64), nullable=False, index=True),
    sa.Column("size", sa.BigInteger, nullable=False),
    sa.Column("archive_problem", sa.Text),  # NULL when the archive was read
    sa.Column("winver", sa.Text, index=True),
    sa.Column("entries", sa.JSON, nullable=False),
    sa.Column("user_block", sa.JSON, nullable=False),
    sa.Column("versions", sa.JSON, nullable=False),
    sa.Column("processes", sa.JSON, nullable=False),
    sa.Column("group_id", sa.Integer),  # NULL until the report is grouped (groups.py)
    sa.Index("ix_reports_group_id_id", "group_id", "id"),
)

# A group: the reports of one signature (signature.py), with their triage.
report_groups = sa.Table(
    "report_groups", metadata,
    sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
    sa.Column("key", sa.String(64), nullable=False, unique=True),  # signature.key()
    sa.Column("kind", sa.String(20), nullable=False),
    sa.Column("signature", sa.Text, nullable=False),
    sa.Column("status", sa.String(20), nullable=False, index=True),  # new, in progress, resolved, ignored
    sa.Column("owner", sa.String(200), index=True),
    sa.Column("ticket", sa.Text),
    sa.Column("regression", sa.Boolean, nullable=False),
    sa.Column("resolved_in", sa.Text),  # the newest version seen when it was resolved
    sa.Column("merged_into", sa.Integer),  # a group merged into another one leads there
    sa.Column("report_count", sa.Integer, nullable=False),
    sa.Column("first_seen", sa.DateTime),
    sa.Column("last_seen", sa.DateTime, index=True),
)

# The searchable text of a report (description and the ends of its logs),
# bounded; full-text indexed (SQLite: FTS5 table report_search; PostgreSQL: GIN).
report_texts = sa.Table(
    "report_texts", metadata,
    sa.Column("report_id", sa.Integer, sa.ForeignKey("reports.id", ondelete="CASCADE"), primary_key=True,
              autoincrement=False),
    sa.Column("body", sa.Text, nullable=False),
)

group_notes = sa.Table(
    "group_notes", metadata,
    sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
    sa.Column("group_id", sa.Integer, nullable=False, index=True),
    sa.Column("author", sa.String(200), nullable=False),
    sa.Column("created_at", sa.DateTime, nullable=False),
    sa.Column("body", sa.Text, nullable=False),
)

# Who changed what and when, and who saw a report's personal data.
audit = sa.Table(
    "audit", metadata,
    sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
    sa.Column("at", sa.DateTime, nullable=False),
    sa.Column("account", sa.String(200), nullable=False),
    sa.Column("action", sa.String(40), nullable=False),
    sa.Column("group_id", sa.Integer),
    sa.Column("report_id", sa.Integer),
    sa.Column("detail", sa.Text, nullable=False),
    sa.Index("ix_audit_group_id_id", "group_id", "id"),
    sa.Index("ix_audit_report_id_id", "report_id", "id"),
)

accounts = sa.Table(
    "accounts", metadata,
    sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
    sa.Column("name", sa.String(200), nullable=False, unique=True),
    sa.Column("password_hash", sa.Text, nullable=False),
    sa.Column("created_at", sa.DateTime, nullable=False),
    # "viewer" reads; "manager" also triages, deletes and manages accounts.
    sa.Column("role", sa.String(16), nullable=False, server_default="manager"),
    sa.Column("disabled", sa.Boolean, nullable=False, server_default=sa.false()),
    # What the account is sent: its e-mail address, its webhook (a secret,
    # never shown back), and its choices of events.
    sa.Column("email", sa.Text),
    sa.Column("webhook_url", sa.Text),
    sa.Column("notify_new_group", sa.Boolean, nullable=False, server_default=sa.false()),
    sa.Column("notify_regression", sa.Boolean, nullable=False, server_default=sa.false()),
    sa.Column("notify_digest", sa.Boolean, nullable=False, server_default=sa.false()),
)

sessions = sa.Table(
    "sessions", metadata,
    sa.Column("token_hash", sa.String(64), primary_key=True),  # SHA-256 of the cookie's token
    sa.Column("account_id", sa.Integer, sa.ForeignKey("accounts.id", ondelete="CASCADE"), nullable=False),
    sa.Column("csrf", sa.String(64), nullable=False),
    sa.Column("expires_at", sa.DateTime, nullable=False, index=True),
)

api_tokens = sa.Table(
    "api_tokens", metadata,
    sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
    sa.Column("account_id", sa.Integer, sa.ForeignKey("accounts.id", ondelete="CASCADE"), nullable=False,
              index=True),
    sa.Column("name", sa.String(100), nullable=False),
    sa.Column("token_hash", sa.String(64), nullable=False, unique=True),  # SHA-256; the token is shown once
    sa.Column("created_at", sa.DateTime, nullable=False),
    sa.Column("last_used_at", sa.DateTime),
)

# What was deleted, when and by which account: counts only, nothing of the
# person whose data went.
deletions = sa.Table(
    "deletions", metadata,
    sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
    sa.Column("deleted_at", sa.DateTime, nullable=False, index=True),
    sa.Column("kind", sa.String(16), nullable=False),  # "report", "person", "retention"
    sa.Column("reports", sa.Integer, nullable=False),
    sa.Column("account_id", sa.Integer),  # who asked; none for the scheduled purge
)

# Notifications waiting to go out (the mail server or the webhook may be down).
outbox = sa.Table(
    "outbox", metadata,
    sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
    sa.Column("account_id", sa.Integer, sa.ForeignKey("accounts.id", ondelete="CASCADE"), nullable=False),
    sa.Column("channel", sa.String(16), nullable=False),  # "email" or "webhook"
    sa.Column("message", sa.JSON, nullable=False),  # {"subject", "text", "event"}
    sa.Column("attempts", sa.Integer, nullable=False, server_default="0"),
    sa.Column("due_at", sa.DateTime, nullable=False, index=True),
)

# One row a day: the digest of that day was queued (by whichever process came first).
digests = sa.Table(
    "digests", metadata,
    sa.Column("day", sa.Date, primary_key=True),
    sa.Column("queued_at", sa.DateTime, nullable=False),
)

# One row: when notifications of groups began (the upgrade that brought them).
# Reports received before it are grouped without telling anyone.
notify_since = sa.Table(
    "notify_since", metadata,
    sa.Column("since", sa.DateTime, nullable=False),
)


MIGRATIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "migrations")
LOCK_KEY = 0x6B76626F78  # PostgreSQL: the advisory lock of the migration
FIRST_REVISION = "0001"  # the tables as the inbox first made them, before Alembic kept the revision


class SchemaTooNew(RuntimeError):
    pass


def _alembic_config(conn):
    config = alembic.config.Config()
    config.set_main_option("script_location", MIGRATIONS)
    config.attributes["connection"] = conn
    return config


def migrate(url):
    """Creates the schema or brings it up to date with Alembic, in one
    transaction under a lock, so that several inbox processes may start at
    once: PostgreSQL takes an advisory lock in the migrating transaction, and
    SQLite's transaction begins by taking the write lock. A database made
    before the revisions were kept by Alembic (its version in `schema_info`)
    is taken as the first revision. Returns the revision now in place."""
    engine = make_engine(url, migrating=True)
    try:
        with engine.begin() as conn:
            if conn.dialect.name == "postgresql":
                # A revision may take longer than the bound on an upload's
                # statements, and so may the wait for another process's.
                conn.exec_driver_sql("SET LOCAL statement_timeout = 0")
                conn.exec_driver_sql("SET LOCAL lock_timeout = 0")
                conn.execute(sa.select(sa.func.pg_advisory_xact_lock(LOCK_KEY)))
            script = alembic.script.ScriptDirectory(MIGRATIONS)
            context = alembic.migration.MigrationContext.configure(conn)
            current = context.get_current_heads()
            unknown = [rev for rev in current if not _known(script, rev)]
            if unknown:
                raise SchemaTooNew(f"the database has schema revision {unknown[0]}; "
                                   f"this inbox knows up to {script.get_current_head()}")
            config = _alembic_config(conn)
            if not current and sa.inspect(conn).has_table("schema_info"):
                alembic.command.stamp(config, FIRST_REVISION)
            alembic.command.upgrade(config, "head")
            return script.get_current_head()
    finally:
        engine.dispose()


def _known(script, revision):
    try:
        return script.get_revision(revision) is not None
    except alembic.util.CommandError:
        return False

