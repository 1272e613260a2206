import itertools
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

from browser import chromium  # noqa: E402
from inboxserver import Inbox  # noqa: E402
from postgres import PostgresServer  # noqa: E402

_numbers = itertools.count(1)


@pytest.fixture(scope="session")
def postgres():
    server = PostgresServer().start()
    yield server
    server.stop()


@pytest.fixture(params=["sqlite", "postgresql"])
def backend(request):
    """A database URL for one inbox: None (SQLite in its data folder) or a
    fresh database on the private PostgreSQL server."""
    if request.param == "sqlite":
        return None
    return request.getfixturevalue("postgres").create_database(f"inbox{next(_numbers)}")


@pytest.fixture
def make_inbox(tmp_path, backend):
    started = []

    def make(*extra, **kwargs):
        inbox = Inbox(tmp_path / f"data{len(started)}", database=backend, extra=extra, **kwargs)
        started.append(inbox)
        return inbox.start()

    yield make
    for inbox in started:
        inbox.stop()


@pytest.fixture(scope="module")
def driver():
    """Headless Chromium, one for the tests of a module."""
    driver = chromium()
    yield driver
    driver.quit()
