"""Roles and disabled accounts, notification choices, API tokens, the record
of deletions, the notification outbox and the daily digest's days. Accounts
made before become managers, so nobody loses rights."""
import sqlalchemy as sa
from alembic import op

revision = "0003_accounts"
down_revision = "0003_groups"  # groups and triage
branch_labels = None
depends_on = None

NEW_ACCOUNT_COLUMNS = [
    sa.Column("role", sa.String(16), nullable=False, server_default="manager"),
    sa.Column("disabled", sa.Boolean, nullable=False, server_default=sa.false()),
    sa.Column("email", sa.Text),
    sa.Column("webhook_url", sa.Text),
    sa.Column("notify_new_group", sa.Boolean, nullable=False, server_default=sa.false()),
    sa.Column("notify_regression", sa.Boolean, nullable=False, server_default=sa.false()),
    sa.Column("notify_digest", sa.Boolean, nullable=False, server_default=sa.false()),
]


def upgrade():
    for column in NEW_ACCOUNT_COLUMNS:
        op.add_column("accounts", column)
    op.create_table(
        "api_tokens",
        sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
        sa.Column("account_id", sa.Integer, sa.ForeignKey("accounts.id", ondelete="CASCADE"), nullable=False),
        sa.Column("name", sa.String(100), nullable=False),
        sa.Column("token_hash", sa.String(64), nullable=False, unique=True),
        sa.Column("created_at", sa.DateTime, nullable=False),
        sa.Column("last_used_at", sa.DateTime),
    )
    op.create_index("ix_api_tokens_account_id", "api_tokens", ["account_id"])
    op.create_table(
        "deletions",
        sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
        sa.Column("deleted_at", sa.DateTime, nullable=False),
        sa.Column("kind", sa.String(16), nullable=False),
        sa.Column("reports", sa.Integer, nullable=False),
        sa.Column("account_id", sa.Integer),
    )
    op.create_index("ix_deletions_deleted_at", "deletions", ["deleted_at"])
    op.create_table(
        "outbox",
        sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
        sa.Column("account_id", sa.Integer, sa.ForeignKey("accounts.id", ondelete="CASCADE"), nullable=False),
        sa.Column("channel", sa.String(16), nullable=False),
        sa.Column("message", sa.JSON, nullable=False),
        sa.Column("attempts", sa.Integer, nullable=False, server_default="0"),
        sa.Column("due_at", sa.DateTime, nullable=False),
    )
    op.create_index("ix_outbox_due_at", "outbox", ["due_at"])
    op.create_table(
        "digests",
        sa.Column("day", sa.Date, primary_key=True),
        sa.Column("queued_at", sa.DateTime, nullable=False),
    )


def downgrade():
    for table in ("digests", "outbox", "deletions", "api_tokens"):
        op.drop_table(table)
    with op.batch_alter_table("accounts") as batch:
        for column in reversed(NEW_ACCOUNT_COLUMNS):
            batch.drop_column(column.name)
