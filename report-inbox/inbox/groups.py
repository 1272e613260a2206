"""Groups of reports and their triage.

A stored report is grouped right after its row is committed, by a thread of its
own (the upload never waits for it): its logs are read from the stored archive
(their ends, bounded), its signature decides its group, and its searchable text
(description and the ends of its logs) goes into report_texts, which the
full-text index covers. Reports that no process has grouped yet (stored before
groups existed, or while no inbox ran) are picked up at start and whenever the
thread wakes. Grouping a report is one transaction that claims the report
(group_id still NULL), so processes sharing a database never count one twice.

The team merges groups and moves reports between them; a group carries a
status, an owner, notes and a ticket link, and every change is kept in the
audit trail, as is every view of a report's personal data.
"""
import datetime
import logging
import re
import threading
import time

import sqlalchemy as sa

from . import codepage
from . import feed as feedlib
from . import notify
from . import signature as sig
from .queries import utcnow
from .schema import accounts, audit, group_notes, notify_since, report_groups, report_texts, reports

log = logging.getLogger("inbox")

STATUSES = ("new", "in progress", "resolved", "ignored")
CLIENT_LOG = "kvclient.log"
LOG_TAIL = 256 << 10  # bytes of a log's end read for its signature
LOG_READ_LIMIT = 64 << 20  # bytes of a log decompressed at most; the tail of what was read counts
MAX_DESCRIPTION_TEXT = 4 << 10  # characters of each part of the searchable text
MAX_LOG_TEXT = 6 << 10
BATCH = 64
SYSTEM = "inbox"  # the account named in the audit trail for the inbox's own changes


class Conflict(Exception):
    """A triage request that cannot be done (unknown group, merging a group into itself)."""


def version_key(version):
    """A product version for comparisons: its numbers in order."""
    return tuple(int(n) for n in re.findall(r"\d+", version or "")[:8])


def _tail(archive, info):
    kept = bytearray()
    read = 0
    for chunk in feedlib.stream_entry(archive, info, LOG_TAIL):
        kept += chunk
        del kept[:-LOG_TAIL]
        read += len(chunk)
        if read >= LOG_READ_LIMIT:
            break
    return codepage.decode(kept, codepage.detect(kept))


def read_logs(path):
    """(client log, product log) ends of a stored archive; empty texts for
    what is missing or unreadable."""
    client = product = ""
    try:
        stored = feedlib.open_small(path)
    except OSError:
        return client, product
    with stored:
        try:
            archive = feedlib.open_archive(stored)
        except feedlib.FeedProblem:
            return client, product
        with archive:
            for info in archive.infolist():
                lower = info.filename.lower()
                if lower == CLIENT_LOG and not client:
                    client = _tail(archive, info)
                elif lower.endswith(".log") and lower != CLIENT_LOG and not product:
                    product = _tail(archive, info)
    return client, product


def searchable_text(description, client, product):
    return "\n".join((description[:MAX_DESCRIPTION_TEXT], client[-MAX_LOG_TEXT:], product[-MAX_LOG_TEXT:]))


def _log_audit(conn, account, action, detail, group_id=None, report_id=None):
    conn.execute(audit.insert().values(at=utcnow(), account=account, action=action, detail=detail[:2000],
                                       group_id=group_id, report_id=report_id))


def locked_groups(group_ids):
    """The query of groups' rows that locks them until the transaction ends
    (PostgreSQL; on SQLite the transaction holds the whole database), in the
    order of their ids, as every writer of counts takes them: a count written
    from what is read here is not overwritten by, nor overwrites, another
    process's change made meanwhile."""
    return (sa.select(report_groups).where(report_groups.c.id.in_(sorted(group_ids)))
            .order_by(report_groups.c.id).with_for_update())


def recount_groups(conn, group_ids):
    """The count and the first and last times of groups, as their reports give
    them (a group left empty shows none)."""
    conn.execute(locked_groups(group_ids)).all()
    for group_id in sorted(group_ids):
        count, first, last = conn.execute(
            sa.select(sa.func.count(), sa.func.min(reports.c.received_at), sa.func.max(reports.c.received_at))
            .where(reports.c.group_id == group_id)).one()
        conn.execute(report_groups.update().where(report_groups.c.id == group_id)
                     .values(report_count=count, first_seen=first, last_seen=last))


def _final_group(conn, group_id):
    """The group a group was merged into, followed to its end."""
    for _ in range(32):
        row = conn.execute(sa.select(report_groups.c.merged_into).where(report_groups.c.id == group_id)).first()
        if row is None or row.merged_into is None:
            return group_id
        group_id = row.merged_into
    return group_id


class _Taken(Exception):
    pass


_REPORT_COLUMNS = (reports.c.id, reports.c.description, reports.c.version, reports.c.received_at, reports.c.sha256)


QUIET = 0.2  # seconds without a new report after which a burst of them is grouped ...
LATEST = 2.0  # ... at the latest this long after the first of them


class Grouper:
    """Groups reports right after they are stored, on a thread of its own.
    While reports keep coming (a burst after a release), the uploads have the
    interpreter to themselves: the grouping waits until they pause for QUIET
    seconds, at most LATEST, and then takes every report waiting."""

    def __init__(self, db, blobs):
        self.db = db
        self.blobs = blobs
        self.wakeup = threading.Event()
        self.stopping = False
        self.failed = set()  # ids of reports whose grouping failed in this process
        self.since = None  # see notify_since()
        self.last_report = 0.0  # time.monotonic() of the last wake()
        self.thread = threading.Thread(target=self._run, name="report-grouper", daemon=True)

    def start(self):
        self.thread.start()
        return self

    def wake(self):
        """A report was stored."""
        self.last_report = time.monotonic()
        self.wakeup.set()

    def stop(self):
        self.stopping = True
        self.wakeup.set()
        if self.thread.is_alive():
            self.thread.join()

    def _settle(self):
        first = time.monotonic()
        while not self.stopping:
            rest = min(self.last_report + QUIET, first + LATEST) - time.monotonic()
            if rest <= 0:
                return
            time.sleep(min(rest, 0.05))

    def _run(self):
        while not self.stopping:
            self._settle()
            try:
                while not self.stopping and self.group_pending():
                    pass
            except Exception:  # noqa: BLE001 - the thread goes on; the reports are taken up next time
                log.exception("grouping reports failed")
            # Also look again now and then: another process may share the database.
            self.wakeup.wait(30)
            self.wakeup.clear()

    def group_pending(self):
        """Groups up to BATCH ungrouped reports, oldest first, in one
        transaction; returns how many of them did not fail. Should the batch
        fail, or another process claim one of its reports meanwhile, each is
        grouped alone: a report that fails is logged and passed over from then
        on in this process, so it never holds the others up."""
        query = sa.select(*_REPORT_COLUMNS).where(reports.c.group_id.is_(None))
        if self.failed:
            query = query.where(reports.c.id.not_in(sorted(self.failed)[-1000:]))
        with self.db.engine.connect() as conn:
            found = conn.execute(query.order_by(reports.c.id).limit(BATCH)).all()
        ready = []
        for report in found:
            if self.stopping:
                return 0
            try:
                ready.append(self._read(report))
            except Exception:  # noqa: BLE001 - logged; the report stays ungrouped and listed
                self._failed(report.id)
        if not ready:
            return 0
        try:
            self._store(ready)
        except Exception:  # noqa: BLE001 - _Taken, or a fault of the database or of one report
            for report, *_ in ready:
                if self.stopping:
                    break
                try:
                    self.group(report.id)
                except Exception:  # noqa: BLE001 - logged; the report stays ungrouped and listed
                    self._failed(report.id)
        return sum(1 for report, *_ in ready if report.id not in self.failed)

    def _failed(self, report_id):
        log.exception("report %d could not be grouped", report_id)
        self.failed.add(report_id)

    def notify_since(self):
        """When notifications of groups began in this database (read once)."""
        if self.since is None:
            with self.db.engine.connect() as conn:
                self.since = conn.execute(sa.select(sa.func.min(notify_since.c.since))).scalar() \
                    or datetime.datetime.min
        return self.since

    def group(self, report_id):
        """Groups one report in a transaction of its own; its group's id, or
        None when it is gone or grouped already."""
        with self.db.engine.connect() as conn:
            report = conn.execute(sa.select(*_REPORT_COLUMNS, reports.c.group_id)
                                  .where(reports.c.id == report_id)).first()
        if report is None or report.group_id is not None:
            return None
        try:
            [group_id] = self._store([self._read(report)])
        except _Taken:
            return None
        return group_id

    def _read(self, report):
        """(report, signature's kind, signature's text, searchable text), from
        its archive's logs."""
        client, product = read_logs(self.blobs.path(report.sha256))
        kind, text = sig.signature(report.description, client, product)
        return report, kind, text, searchable_text(report.description, client, product)

    def _store(self, ready):
        """Puts reports in their groups in one transaction, claiming them all
        (raises _Taken when another process grouped one meanwhile); once it
        is committed, tells the team of new groups and regressions. Returns
        each report's group id."""
        events = []
        with self.db.engine.begin() as conn:
            if conn.dialect.name == "sqlite":
                # The driver would begin the transaction only at the first
                # write, leaving the reads before it outside, and a new group's
                # savepoint would commit on its own: the transaction begins
                # here, with the write lock.
                conn.exec_driver_sql("BEGIN IMMEDIATE")
            group_ids = self._assign(conn, ready, events)
        since = self.notify_since()
        for kind, summary, received_at in events:
            if received_at >= since:  # else kept before the team was told of groups: grouped quietly
                notify.group_event(kind, summary)
        return group_ids

    def _assign(self, conn, ready, events):
        """Puts the reports in their groups, in the order given, as if one
        after the other; appends to `events` what the team is told of:
        ("new_group" or "regression", summary, the report's time of arrival)."""
        keys = {sig.key(kind, text): (kind, text) for _, kind, text, _ in ready}
        group_of, made = self._groups(conn, keys)
        group_ids = [group_of[sig.key(kind, text)] for _, kind, text, _ in ready]
        claim = {report.id: group_id for (report, *_), group_id in zip(ready, group_ids)}
        claimed = conn.execute(reports.update().where(reports.c.id.in_(list(claim)), reports.c.group_id.is_(None))
                               .values(group_id=sa.case(claim, value=reports.c.id))).rowcount
        if claimed != len(claim):
            raise _Taken()
        conn.execute(report_texts.insert(), [{"report_id": report.id, "body": body} for report, _, _, body in ready])
        groups = {g.id: g._asdict() for g in conn.execute(locked_groups(set(group_ids)))}
        changed = {}
        for (report, *_), group_id in zip(ready, group_ids):
            group = groups[group_id]
            values = changed.setdefault(group_id, {})
            values["report_count"] = group["report_count"] = group["report_count"] + 1
            for name, pick in (("first_seen", min), ("last_seen", max)):
                values[name] = group[name] = pick(filter(None, (group[name], report.received_at)))
            summary = {"id": group_id, "title": group["signature"], "version": report.version,
                       "reports": group["report_count"], "link": f"/groups/{group_id}"}
            if group["status"] == "resolved" and (group["resolved_in"] is None
                                                  or version_key(report.version) > version_key(group["resolved_in"])):
                values.update(status="new", regression=True)
                group.update(status="new", regression=True)
                _log_audit(conn, SYSTEM, "regression",
                           f"reopened as a regression: report {report.id} of version {report.version}, "
                           f"resolved in {group['resolved_in'] or 'no version'}", group_id, report.id)
                events.append(("regression", summary, report.received_at))
            elif group_id in made:
                made.discard(group_id)  # told once, with its first report
                events.append(("new_group", summary, report.received_at))
        for group_id, values in changed.items():
            conn.execute(report_groups.update().where(report_groups.c.id == group_id).values(**values))
        return group_ids

    @staticmethod
    def _groups(conn, keys):
        """The group of each signature (key -> (kind, text)), made where there
        is none and followed to where it was merged; and the ids of those made."""
        found = {key: group_id for key, group_id in conn.execute(
            sa.select(report_groups.c.key, report_groups.c.id).where(report_groups.c.key.in_(list(keys))))}
        made = set()
        for key, (kind, text) in keys.items():
            if key in found:
                continue
            try:
                with conn.begin_nested():
                    found[key] = conn.execute(report_groups.insert().values(
                        key=key, kind=kind, signature=text, status="new", regression=False, report_count=0)
                    ).inserted_primary_key[0]
                made.add(found[key])
            except sa.exc.IntegrityError:  # made by another process meanwhile
                found[key] = conn.execute(sa.select(report_groups.c.id)
                                          .where(report_groups.c.key == key)).scalar_one()
        final = {group_id: _final_group(conn, group_id) for group_id in set(found.values())}
        return {key: final[group_id] for key, group_id in found.items()}, made


class Groups:
    """The groups' pages' queries and the triage actions."""

    def __init__(self, db):
        self.engine = db.engine

    def group(self, group_id):
        with self.engine.connect() as conn:
            row = conn.execute(sa.select(report_groups).where(report_groups.c.id == group_id)).first()
            return row._asdict() if row else None

    def details(self, group_id):
        """Versions and Windows versions seen (with counts), notes, history and
        the newest report with a screenshot."""
        g = reports.c
        with self.engine.connect() as conn:
            versions = [tuple(r) for r in conn.execute(
                sa.select(g.version, sa.func.count()).where(g.group_id == group_id).group_by(g.version)
                .order_by(sa.func.count().desc()).limit(50))]
            winvers = [tuple(r) for r in conn.execute(
                sa.select(g.winver, sa.func.count()).where(g.group_id == group_id).group_by(g.winver)
                .order_by(sa.func.count().desc()).limit(200))]
            notes = self.notes(group_id, conn)
            history = [r._asdict() for r in conn.execute(
                sa.select(audit).where(audit.c.group_id == group_id).order_by(audit.c.id.desc()).limit(200))]
            screenshot = None
            for rid, entries in conn.execute(sa.select(g.id, g.entries).where(g.group_id == group_id)
                                             .order_by(g.id.desc()).limit(50)):
                if any(e.get("name", "").lower() == feedlib.SCREENSHOT for e in entries or ()):
                    screenshot = rid
                    break
        return {"versions": versions, "winvers": winvers, "notes": notes, "history": history,
                "screenshot": screenshot}

    def newest_version(self, conn, group_id):
        versions = [v for (v,) in conn.execute(sa.select(reports.c.version).where(reports.c.group_id == group_id)
                                               .group_by(reports.c.version).limit(1000))]
        return max(versions, key=version_key, default=None)

    def triage(self, account, group_ids, status=None, owner=None, ticket=None, resolved_in=None):
        """Sets status, owner and ticket of groups (None: unchanged; "" owner or
        ticket: none); each change goes into the audit trail."""
        if status is not None and status not in STATUSES:
            raise Conflict("unknown status")
        with self.engine.begin() as conn:
            if owner and conn.execute(sa.select(accounts.c.id).where(accounts.c.name == owner)).first() is None:
                raise Conflict("unknown owner: an owner is an account's name")
            for group_id in group_ids:
                group = conn.execute(sa.select(report_groups).where(report_groups.c.id == group_id)).first()
                if group is None or group.merged_into is not None:
                    raise Conflict(f"no group {group_id}")
                values, changes = {}, []
                if status is not None and status != group.status:
                    values["status"] = status
                    changes.append(f"status: {group.status} -> {status}")
                    if status == "resolved":
                        values["resolved_in"] = resolved_in or self.newest_version(conn, group_id)
                        values["regression"] = False
                        changes.append(f"resolved in {values['resolved_in'] or 'no version'}")
                for name, value in (("owner", owner), ("ticket", ticket)):
                    if value is not None and (value or None) != group._mapping[name]:
                        values[name] = value or None
                        changes.append(f"{name}: {group._mapping[name] or '-'} -> {value or '-'}")
                if values:
                    conn.execute(report_groups.update().where(report_groups.c.id == group_id).values(**values))
                    _log_audit(conn, account, "triage", "; ".join(changes), group_id)

    def add_note(self, account, group_id, body):
        """Adds a note by `account` to a group; returns the note."""
        note = dict(group_id=group_id, author=account, created_at=utcnow(), body=body)
        with self.engine.begin() as conn:
            if conn.execute(sa.select(report_groups.c.id).where(report_groups.c.id == group_id)).first() is None:
                raise Conflict(f"no group {group_id}")
            note["id"] = conn.execute(group_notes.insert().values(**note)).inserted_primary_key[0]
            _log_audit(conn, account, "note", f"note added ({len(body)} characters)", group_id)
        return note

    def notes(self, group_id, conn=None):
        """A group's notes, oldest first."""
        if conn is None:
            with self.engine.connect() as conn:
                return self.notes(group_id, conn)
        return [r._asdict() for r in conn.execute(
            sa.select(group_notes).where(group_notes.c.group_id == group_id).order_by(group_notes.c.id))]

    def merge(self, account, source_id, target_id):
        """Moves every report of group `source_id` to `target_id`; the source
        leads to the target from then on (its signature's new reports too)."""
        if source_id == target_id:
            raise Conflict("a group cannot be merged into itself")
        with self.engine.begin() as conn:
            groups = {r.id: r for r in conn.execute(locked_groups((source_id, target_id)))}
            if len(groups) != 2 or any(g.merged_into is not None for g in groups.values()):
                raise Conflict("both groups must exist and not be merged already")
            conn.execute(reports.update().where(reports.c.group_id == source_id).values(group_id=target_id))
            conn.execute(report_groups.update().where(report_groups.c.merged_into == source_id)
                         .values(merged_into=target_id))
            conn.execute(report_groups.update().where(report_groups.c.id == source_id)
                         .values(merged_into=target_id, report_count=0, first_seen=None, last_seen=None))
            recount_groups(conn, [target_id])
            _log_audit(conn, account, "merge", f"group {source_id} merged into group {target_id}", target_id)
            _log_audit(conn, account, "merge", f"merged into group {target_id}", source_id)

    def move(self, account, report_id, target_id):
        """Moves one report to another group."""
        with self.engine.begin() as conn:
            report = conn.execute(sa.select(reports.c.group_id).where(reports.c.id == report_id)).first()
            target = conn.execute(sa.select(report_groups.c.merged_into)
                                  .where(report_groups.c.id == target_id)).first()
            if report is None or target is None or target.merged_into is not None:
                raise Conflict("no such report or group")
            source_id = report.group_id
            if source_id == target_id:
                return
            conn.execute(reports.update().where(reports.c.id == report_id).values(group_id=target_id))
            recount_groups(conn, [g for g in (source_id, target_id) if g is not None])
            _log_audit(conn, account, "move", f"report {report_id} moved from group {source_id} to {target_id}",
                       target_id, report_id)
            if source_id is not None:
                _log_audit(conn, account, "move", f"report {report_id} moved to group {target_id}", source_id,
                           report_id)

    def personal_data_viewed(self, account, report_id):
        with self.engine.begin() as conn:
            _log_audit(conn, account, "personal data viewed", "report page with the user's details", None,
                       report_id)

    def report_history(self, report_id, limit=50):
        with self.engine.connect() as conn:
            return [r._asdict() for r in conn.execute(
                sa.select(audit).where(audit.c.report_id == report_id).order_by(audit.c.id.desc()).limit(limit))]

    def recent_audit(self, limit=200):
        with self.engine.connect() as conn:
            return [r._asdict() for r in conn.execute(sa.select(audit).order_by(audit.c.id.desc()).limit(limit))]

    def owners(self):
        """The names that can own a group: every account."""
        with self.engine.connect() as conn:
            return [n for (n,) in conn.execute(sa.select(accounts.c.name).order_by(accounts.c.name).limit(500))]
