"""Groups of reports by signature, their triage (notes, audit trail), and the
reports' searchable text with its full-text index."""
import sqlalchemy as sa
from alembic import op

revision = "0003_groups"
down_revision = "0003"  # the code page of each report
branch_labels = None
depends_on = None


def upgrade():
    op.add_column("reports", sa.Column("group_id", sa.Integer))
    op.create_index("ix_reports_group_id_id", "reports", ["group_id", "id"])
    op.create_table(
        "report_groups",
        sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
        sa.Column("key", sa.String(64), nullable=False, unique=True),
        sa.Column("kind", sa.String(20), nullable=False),
        sa.Column("signature", sa.Text, nullable=False),
        sa.Column("status", sa.String(20), nullable=False),
        sa.Column("owner", sa.String(200)),
        sa.Column("ticket", sa.Text),
        sa.Column("regression", sa.Boolean, nullable=False),
        sa.Column("resolved_in", sa.Text),
        sa.Column("merged_into", sa.Integer),
        sa.Column("report_count", sa.Integer, nullable=False),
        sa.Column("first_seen", sa.DateTime),
        sa.Column("last_seen", sa.DateTime),
    )
    for column in ("status", "owner", "last_seen"):
        op.create_index(f"ix_report_groups_{column}", "report_groups", [column])
    op.create_table(
        "report_texts",
        sa.Column("report_id", sa.Integer, sa.ForeignKey("reports.id", ondelete="CASCADE"), primary_key=True,
                  autoincrement=False),
        sa.Column("body", sa.Text, nullable=False),
    )
    op.create_table(
        "group_notes",
        sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
        sa.Column("group_id", sa.Integer, nullable=False),
        sa.Column("author", sa.String(200), nullable=False),
        sa.Column("created_at", sa.DateTime, nullable=False),
        sa.Column("body", sa.Text, nullable=False),
    )
    op.create_index("ix_group_notes_group_id", "group_notes", ["group_id"])
    op.create_table(
        "audit",
        sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
        sa.Column("at", sa.DateTime, nullable=False),
        sa.Column("account", sa.String(200), nullable=False),
        sa.Column("action", sa.String(40), nullable=False),
        sa.Column("group_id", sa.Integer),
        sa.Column("report_id", sa.Integer),
        sa.Column("detail", sa.Text, nullable=False),
    )
    op.create_index("ix_audit_group_id_id", "audit", ["group_id", "id"])
    op.create_index("ix_audit_report_id_id", "audit", ["report_id", "id"])
    if op.get_bind().dialect.name == "postgresql":
        op.execute("ALTER TABLE report_texts ADD COLUMN body_tsv tsvector "
                   "GENERATED ALWAYS AS (to_tsvector('simple', body)) STORED")
        op.execute("CREATE INDEX ix_report_texts_body_tsv ON report_texts USING gin (body_tsv)")
    else:
        # FTS5 over report_texts (external content), kept in step by triggers.
        op.execute("CREATE VIRTUAL TABLE report_search USING fts5(body, content='report_texts', "
                   "content_rowid='report_id', tokenize='unicode61 remove_diacritics 2')")
        op.execute("CREATE TRIGGER report_texts_ai AFTER INSERT ON report_texts BEGIN "
                   "INSERT INTO report_search(rowid, body) VALUES (new.report_id, new.body); END")
        op.execute("CREATE TRIGGER report_texts_ad AFTER DELETE ON report_texts BEGIN "
                   "INSERT INTO report_search(report_search, rowid, body) VALUES ('delete', old.report_id, old.body); "
                   "END")
        op.execute("CREATE TRIGGER report_texts_au AFTER UPDATE ON report_texts BEGIN "
                   "INSERT INTO report_search(report_search, rowid, body) VALUES ('delete', old.report_id, old.body); "
                   "INSERT INTO report_search(rowid, body) VALUES (new.report_id, new.body); END")


def downgrade():
    if op.get_bind().dialect.name != "postgresql":
        op.execute("DROP TABLE report_search")
    for table in ("audit", "group_notes", "report_texts", "report_groups"):
        op.drop_table(table)
    op.drop_index("ix_reports_group_id_id", "reports")
    op.drop_column("reports", "group_id")
