"""Deleting reports: one report, every report of one person (by name or e-mail)
and, on a schedule, every report older than the retention period. Each deletion
is committed with a record of it that holds counts only, nothing of the person.
An archive goes with the last report that uses it.

An archive is removed by the collection's rules (collect.BlobCollector): only
once no upload may still be committing it; a younger one is left to the next
sweep (`sweep_blobs`, run with every scheduled purge) or collection."""
import datetime
import logging

import sqlalchemy as sa

from .collect import BlobCollector
from .groups import recount_groups
from .queries import utcnow
from .schema import deletions, report_texts, reports

log = logging.getLogger("inbox.retention")
BATCH = 500


def person_condition(who):
    """The reports of one person: the name sent with the upload, or the name or
    e-mail address in the user block, compared without case and outer spaces."""
    who = who.strip().lower()

    def same(value):
        return sa.func.lower(sa.func.trim(value)) == who

    return sa.or_(same(reports.c.user_name), same(reports.c.user_block["Name"].as_string()),
                  same(reports.c.user_block["Email"].as_string()))


class Retention:
    def __init__(self, db, blobs, grace, busy=frozenset()):
        self.db = db
        self.archives = BlobCollector(db, blobs, grace, busy)

    def matching(self, condition, limit=200):
        """The reports a deletion would take (for the pages to show first)."""
        query = self.db.report_query().where(condition).limit(limit)
        with self.db.engine.connect() as conn:
            count = conn.execute(sa.select(sa.func.count()).select_from(reports).where(condition)).scalar_one()
            return count, [r._asdict() for r in conn.execute(query)]

    def delete(self, condition, kind, account_id=None):
        """Deletes every report matching `condition`, in batches, each batch
        committed with its record; then the archives no report uses any more.
        Returns the number of reports deleted."""
        total, hashes, record = 0, set(), None
        while True:
            with self.db.engine.begin() as conn:
                rows = conn.execute(sa.select(reports.c.id, reports.c.sha256, reports.c.group_id).where(condition)
                                    .order_by(reports.c.id).limit(BATCH)).all()
                if not rows:
                    break
                ids = [r.id for r in rows]
                conn.execute(report_texts.delete().where(report_texts.c.report_id.in_(ids)))
                conn.execute(reports.delete().where(reports.c.id.in_(ids)))
                recount_groups(conn, {r.group_id for r in rows if r.group_id is not None})
                if record is None:
                    record = conn.execute(deletions.insert().values(
                        deleted_at=utcnow(), kind=kind, reports=len(rows), account_id=account_id)
                    ).inserted_primary_key[0]
                else:
                    conn.execute(deletions.update().where(deletions.c.id == record)
                                 .values(reports=deletions.c.reports + len(rows)))
            total += len(rows)
            hashes.update(r.sha256 for r in rows)
        self.archives.remove_unused(hashes)
        if total:
            log.info("%s deletion: %d reports", kind, total)
        return total

    def delete_report(self, report_id, account_id=None):
        return self.delete(reports.c.id == report_id, "report", account_id) > 0

    def delete_person(self, who, account_id=None):
        return self.delete(person_condition(who), "person", account_id)

    def purge(self, days):
        """Deletes the reports received more than `days` days ago, then sweeps."""
        cutoff = utcnow() - datetime.timedelta(days=days)
        count = self.delete(reports.c.received_at < cutoff, "retention")
        self.sweep_blobs()
        return count

    def sweep_blobs(self):
        """Removes every archive that no report uses (past the grace period);
        returns how many went."""
        return self.archives.sweep()[0]
