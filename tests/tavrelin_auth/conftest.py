"""Fixtures of the access-control tests, on SQLite and on PostgreSQL.

``auth_db`` configures "Auth" on the test's database, points the configuration directory at
the example host's (for "casbin/model.conf") and gives each test a fresh ``PermissionEngine``.
"""

from __future__ import annotations

import asyncio

import pytest

from support.auth_db import HOST_CONFIG, configure, forget_enforcer
from tavrelin_core import AppConfig, DatabaseEngine


@pytest.fixture
def fresh_engine(monkeypatch):
    """A process without a PermissionEngine yet; the model file from the example host."""
    monkeypatch.setenv("TAVRELIN_CONFIG_DIR", str(HOST_CONFIG))
    forget_enforcer()
    yield
    forget_enforcer()
    asyncio.run(DatabaseEngine.dispose_all())
    AppConfig.unload()


@pytest.fixture
def auth_db(db_url, fresh_engine):
    configure(db_url)
    return db_url
