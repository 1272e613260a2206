"""The work `serve` does on a schedule beside the listeners, in one thread of
its own: the purge of reports past the retention period (at start, then
hourly) and the notifications' delivery. A failure is logged and tried again
at the next turn; it never reaches the listeners."""
import logging
import threading

from .retention import Retention

log = logging.getLogger("inbox.jobs")
PURGE_EVERY = 3600.0


class Jobs:
    def __init__(self, settings, db, blobs, notifier=None, busy=frozenset()):
        self.settings = settings
        self.retention = Retention(db, blobs, settings.blob_grace, busy)
        self.notifier = notifier
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, name="inbox-jobs", daemon=True)

    def start(self):
        self.thread.start()
        if self.notifier:
            self.notifier.start()
        return self

    def stop(self):
        self.stopping.set()
        if self.notifier:
            self.notifier.stop()
        if self.thread.is_alive():
            self.thread.join(30)

    def _run(self):
        while not self.stopping.is_set():
            if self.settings.retention_days is not None:
                try:
                    self.retention.purge(self.settings.retention_days)
                except Exception:  # noqa: BLE001 - tried again at the next turn
                    log.exception("the scheduled purge failed")
            self.stopping.wait(PURGE_EVERY)
