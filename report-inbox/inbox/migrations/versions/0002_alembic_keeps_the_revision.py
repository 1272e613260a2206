"""The revision is kept by Alembic: the inbox's own version table goes."""
from alembic import op

revision = "0002"
down_revision = "0001"
branch_labels = None
depends_on = None


def upgrade():
    op.execute("DROP TABLE IF EXISTS schema_info")


def downgrade():
    pass
