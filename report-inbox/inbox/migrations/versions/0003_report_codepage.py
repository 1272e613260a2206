"""Each report keeps the code page its text was read in."""
import sqlalchemy as sa
from alembic import op

revision = "0003"
down_revision = "0002"
branch_labels = None
depends_on = None


def upgrade():
    op.add_column("reports", sa.Column("codepage", sa.String(16)))


def downgrade():
    op.drop_column("reports", "codepage")
