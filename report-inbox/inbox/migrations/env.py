"""Alembic's environment for the inbox: the revisions run on the connection
that schema.migrate() hands over, inside its transaction and under its lock."""
from alembic import context

from inbox.schema import metadata

context.configure(connection=context.config.attributes["connection"], target_metadata=metadata,
                  transactional_ddl=True)
with context.begin_transaction():
    context.run_migrations()
