"""The queries on SQLite and PostgreSQL: paging newest first, filters, accounts
and sessions."""
import datetime

import pytest

from inbox.queries import Database
from inbox.passwords import hash_password, verify_password


@pytest.fixture
def db(backend, tmp_path):
    db = Database(backend or f"sqlite:///{tmp_path}/inbox.db")
    db.migrate()
    yield db
    db.dispose()


def add(db, n, **values):
    row = dict(received_at=datetime.datetime(2026, 1, 1) + datetime.timedelta(minutes=n), client_address="127.0.0.1",
               user_name="Ann", version="1.0", description=f"report {n}", filename="C:\\feed.zip",
               header_line=b"x", sha256="0" * 64, size=1, archive_problem=None, winver="Windows XP , build 2600",
               entries=[], user_block={}, versions=[], processes=[])
    row.update(values)
    db.add_reports([row], duplicate_window=0)


def test_the_values_seen_are_listed_once(db):
    for n in range(5):
        add(db, n, user_name="Ann" if n % 2 else "Bob")
    assert db.distinct_values("winver") == ["Windows XP , build 2600"]


def test_accounts_and_sessions(db):
    assert db.set_account("support", hash_password("first password"))
    account = db.account("support")
    assert verify_password("first password", account["password_hash"])
    assert account["password_hash"].startswith("scrypt$")
    token = db.new_session(account["id"], datetime.timedelta(hours=1))
    assert db.session(token)["account"] == "support"
    assert db.session(token + "x") is None
    # A new password ends the account's sessions.
    assert not db.set_account("support", hash_password("second password"))
    assert db.session(token) is None
    expired = db.new_session(account["id"], datetime.timedelta(seconds=-1))
    assert db.session(expired) is None
    token = db.new_session(account["id"], datetime.timedelta(hours=1))
    db.end_session(token)
    assert db.session(token) is None


def test_at_least_one_enabled_manager_remains(db):
    for name, role in (("a", "manager"), ("b", "manager"), ("v", "viewer")):
        assert db.add_account(name, "scrypt$x", role)
    assert not db.add_account("a", "scrypt$x", "viewer")
    ids = {a["name"]: a["id"] for a in db.list_accounts()}
    assert db.change_account(ids["a"], ids["a"], delete=True) == "You cannot disable or delete your own account."
    assert db.change_account(ids["b"], ids["a"], disabled=True) is None
    assert db.change_account(ids["a"], ids["v"], delete=True) == "At least one enabled manager must remain."
    assert db.change_account(ids["a"], ids["v"], disabled=True) == "At least one enabled manager must remain."
    assert db.account("a")["disabled"] is False
    assert db.change_account(ids["b"], ids["v"], disabled=False) is None
    assert db.change_account(ids["a"], ids["v"], delete=True) is None
    assert db.account("a") is None
