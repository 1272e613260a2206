"""When the team began to be told of new groups: the time this revision is put
in place. Reports received before it (kept before groups and notifications
existed, and grouped on the first start after the upgrade) are grouped without
telling anyone of their groups."""
import datetime

import sqlalchemy as sa
from alembic import op

revision = "0004_notify_since"
down_revision = "0003_accounts"  # accounts' notification choices
branch_labels = None
depends_on = None


def upgrade():
    table = op.create_table("notify_since", sa.Column("since", sa.DateTime, nullable=False))
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    op.bulk_insert(table, [{"since": now}])


def downgrade():
    op.drop_table("notify_since")
