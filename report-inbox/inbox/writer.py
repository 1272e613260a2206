"""The group-commit writer: one thread that commits the rows of many uploads at
once."""
import asyncio
import threading

from .schema import reports


class ReportWriter:
    """Commits report rows for many uploads at once (group commit): one thread
    takes every row waiting, inserts them in one transaction and commits once,
    then wakes each upload. A commit costs a flush to disk
    whatever it holds, and on SQLite only one writer can hold the database, so
    rows arriving together share one; they go in with one executemany. A batch
    that fails is retried row by row, so one bad row fails only its own upload."""

    MAX_BATCH = 256

    def __init__(self, db, before_commit=None, after_commit=None):
        self.db = db
        self.before_commit = before_commit  # called once per group, before its commit
        self.after_commit = after_commit  # called once per group that stored a row, after its commit
        self.pending = []
        self.lock = threading.Condition()
        self.stopping = False
        self.thread = threading.Thread(target=self._run, name="report-writer", daemon=True)
        self.thread.start()

    def add(self, values):
        """Queues a row; returns an asyncio future of the running loop, done when
        the row is committed."""
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        with self.lock:
            if self.stopping:
                raise RuntimeError("the report writer has stopped")
            self.pending.append((values, (loop, future)))
            self.lock.notify()
        return future

    def stop(self):
        with self.lock:
            self.stopping = True
            self.lock.notify()
        self.thread.join()

    def _run(self):
        while True:
            with self.lock:
                while not self.pending and not self.stopping:
                    self.lock.wait()
                if not self.pending:
                    return
                batch, self.pending = self.pending[:self.MAX_BATCH], self.pending[self.MAX_BATCH:]
            outcomes = []
            try:
                if self.before_commit:
                    self.before_commit()
            except Exception as e:  # noqa: BLE001 - nothing is committed; every upload hears of it
                outcomes = [(waiter, e) for _, waiter in batch]
            else:
                try:
                    with self.db.engine.begin() as conn:
                        conn.execute(reports.insert(), [values for values, _ in batch])
                    outcomes = [(waiter, None) for _, waiter in batch]
                except Exception:
                    for values, waiter in batch:
                        try:
                            self.db.add_report(values)
                            outcomes.append((waiter, None))
                        except Exception as e:  # noqa: BLE001 - handed to the waiting upload
                            outcomes.append((waiter, e))
            if self.after_commit and any(error is None for _, error in outcomes):
                try:
                    self.after_commit()
                except Exception:  # noqa: BLE001 - the rows are stored; what follows them is not the upload's
                    pass
            # One wake-up of each event loop for the whole batch.
            by_loop = {}
            for (loop, future), error in outcomes:
                by_loop.setdefault(loop, []).append((future, error))
            for loop, results in by_loop.items():
                loop.call_soon_threadsafe(_settle, results)


def _settle(results):
    for future, error in results:
        if future.done():
            continue  # the upload was cancelled meanwhile
        if error is None:
            future.set_result(None)
        else:
            future.set_exception(error)
