"""The database's tables, one schema for SQLite and PostgreSQL, and the steps
that create it and bring it up to date."""
import sqlalchemy as sa

metadata = sa.MetaData()

schema_info = sa.Table(
    "schema_info", metadata,
    sa.Column("id", sa.Integer, primary_key=True),
    sa.Column("version", sa.Integer, nullable=False),
)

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
    sa.Column("sha256", sa.String(64), nullable=False, index=True),
    sa.Column("size", sa.BigInteger, nullable=False),
    sa.Column("archive_problem", sa.Text),  # NULL when the archive was read
    sa.Column("winver", sa.Text, index=True),
    sa.Column("entries", sa.JSON, nullable=False),
    sa.Column("user_block", sa.JSON, nullable=False),
    sa.Column("versions", sa.JSON, nullable=False),
    sa.Column("processes", sa.JSON, nullable=False),
)

accounts = sa.Table(
    "accounts", metadata,
    sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
    sa.Column("name", sa.String(200), nullable=False, unique=True),
    sa.Column("password_hash", sa.Text, nullable=False),
    sa.Column("created_at", sa.DateTime, nullable=False),
)

sessions = sa.Table(
    "sessions", metadata,
    sa.Column("token_hash", sa.String(64), primary_key=True),  # SHA-256 of the cookie's token
    sa.Column("account_id", sa.Integer, sa.ForeignKey("accounts.id", ondelete="CASCADE"), nullable=False),
    sa.Column("csrf", sa.String(64), nullable=False),
    sa.Column("expires_at", sa.DateTime, nullable=False, index=True),
)


def _create_v1(conn):
    metadata.create_all(conn, tables=[reports, accounts, sessions])


# Each step brings the schema from its index to the next version; new steps are
# appended, never changed.
MIGRATIONS = [_create_v1]
SCHEMA_VERSION = len(MIGRATIONS)


def migrate(engine):
    """Creates the schema or brings it up to date; safe when several inbox
    processes start at once (PostgreSQL: an advisory lock held by the migrating
    transaction; SQLite serves a single host)."""
    with engine.begin() as conn:
        if engine.dialect.name == "postgresql":
            conn.execute(sa.select(sa.func.pg_advisory_xact_lock(0x6B76626F78)))
        schema_info.create(conn, checkfirst=True)
        row = conn.execute(sa.select(schema_info.c.version).where(schema_info.c.id == 1)).first()
        current = row.version if row else 0
        if current > SCHEMA_VERSION:
            raise RuntimeError(f"the database has schema version {current}; this inbox knows up to {SCHEMA_VERSION}")
        for step in MIGRATIONS[current:]:
            step(conn)
        if row is None:
            conn.execute(schema_info.insert().values(id=1, version=SCHEMA_VERSION))
        elif current != SCHEMA_VERSION:
            conn.execute(schema_info.update().where(schema_info.c.id == 1).values(version=SCHEMA_VERSION))
    return SCHEMA_VERSION
