"""The group-commit writer: one thread that commits the rows of many uploads at
once."""
import asyncio
import threading

import sqlalchemy as sa


class ReportWriter:
    """Commits report rows for many uploads at once (group commit): one thread
    takes every row waiting, stores them in one transaction and commits once,
    then wakes each upload. A commit costs a flush to disk whatever it holds,
    and on SQLite only one writer can hold the database, so rows arriving
    together share one; they go in with one executemany.

    A batch refused for what its rows hold is tried again row by row, so one
    bad row fails only its own upload; a batch that fails for the database or
    the connection (down, a timeout) fails as a whole at once, so that a
    database that stops answering costs each waiting upload one bounded wait,
    not one per row before it."""

    MAX_BATCH = 256

    def __init__(self, db, duplicate_window, before_commit=None, after_commit=None):
        self.db = db
        self.duplicate_window = duplicate_window
        self.before_commit = before_commit  # called once per group, before its commit
        self.after_commit = after_commit  # called once per group that stored a row, after its commit
        self.pending = []
        self.conn = None  # the thread's own connection, kept between groups
        self.lock = threading.Condition()
        self.stopping = False
        self.thread = threading.Thread(target=self._run, name="report-writer", daemon=True)
        self.thread.start()

    def add(self, values, hold=None):
        """Queues a row; returns an asyncio future of the running loop, done when
        the row is committed: True when it was added, False when it is a report
        already there (see Database.add_reports). `hold` (anything with a
        close(), such as BlobStore.keep's hold on the row's archive) is closed
        by the writer once the commit has succeeded or failed, before the
        future is done; when add raises, it is the caller's still."""
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        with self.lock:
            if self.stopping:
                raise RuntimeError("the report writer has stopped")
            self.pending.append((values, (loop, future, hold)))
            self.lock.notify()
        return future

    def stop(self, timeout=None):
        """Commits what is queued and ends the thread; waits at most `timeout`
        seconds (a database that no longer answers holds the thread)."""
        with self.lock:
            self.stopping = True
            self.lock.notify()
        self.thread.join(timeout)

    def _run(self):
        while True:
            with self.lock:
                while not self.pending and not self.stopping:
                    self.lock.wait()
                if not self.pending:
                    self._drop()
                    return
                batch, self.pending = self.pending[:self.MAX_BATCH], self.pending[self.MAX_BATCH:]
            outcomes = self._commit(batch)
            # Only a group that stored a new row wakes what follows the rows (an
            # identical upload sent again adds nothing to group).
            if self.after_commit and any(added for _, added, error in outcomes if error is None):
                try:
                    self.after_commit()
                except Exception:  # noqa: BLE001 - the rows are stored; what follows them is not the upload's
                    pass
            # The holds go in this thread, not in a hand-off of its own per upload.
            for (_, _, hold), _, _ in outcomes:
                if hold is not None:
                    try:
                        hold.close()
                    except OSError:
                        pass  # a lock that was not released is released with the file
            # One wake-up of each event loop for the whole batch.
            by_loop = {}
            for (loop, future, _), result, error in outcomes:
                by_loop.setdefault(loop, []).append((future, result, error))
            for loop, results in by_loop.items():
                loop.call_soon_threadsafe(_settle, results)

    def _commit(self, batch):
        """(waiter, added, error) for each row of the batch."""
        try:
            if self.before_commit:
                self.before_commit()
            added = self._add([values for values, _ in batch])
            return [(waiter, one, None) for (_, waiter), one in zip(batch, added)]
        except Exception as e:  # noqa: BLE001 - handed to the waiting uploads
            if len(batch) == 1 or not _about_the_rows(e):
                return [(waiter, None, e) for _, waiter in batch]
        outcomes, failed = [], None
        for values, waiter in batch:
            if failed is not None:
                outcomes.append((waiter, None, failed))
                continue
            try:
                [added] = self._add([values])
                outcomes.append((waiter, added, None))
            except Exception as e:  # noqa: BLE001 - handed to the waiting upload
                outcomes.append((waiter, None, e))
                if not _about_the_rows(e):
                    failed = e
        return outcomes

    def _add(self, rows):
        """Database.add_reports on the thread's connection, kept from one
        group to the next (a connection taken from the pool for each group
        would be checked with a round trip of its own). A kept connection
        found broken (the database restarted meanwhile) is replaced, and the
        rows tried once more on the new one; a failure on a new one is the
        rows'."""
        while True:
            kept = self.conn is not None
            try:
                if self.conn is None:
                    self.conn = self.db.engine.connect()
                return self.db.add_reports(rows, self.duplicate_window, self.conn)
            except BaseException as e:
                self._drop()
                if not (kept and isinstance(e, sa.exc.DBAPIError) and e.connection_invalidated):
                    raise

    def _drop(self):
        if self.conn is not None:
            conn, self.conn = self.conn, None
            try:
                conn.close()
            except Exception:  # noqa: BLE001 - a broken connection may fail to close
                pass


def _about_the_rows(error):
    """Whether a failed insert may be due to what some of its rows hold (each is
    then tried alone), rather than to the database or the connection."""
    if isinstance(error, sa.exc.DBAPIError):
        return isinstance(error, (sa.exc.DataError, sa.exc.IntegrityError))
    return isinstance(error, (sa.exc.StatementError, ValueError, TypeError))


def _settle(results):
    for future, result, error in results:
        if future.done():
            continue  # the upload stopped waiting meanwhile
        if error is None:
            future.set_result(result)
        else:
            future.set_exception(error)
