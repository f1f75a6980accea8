"""The example host under test: its configuration, with its databases moved to the test's.

The host builds the process's PermissionEngine at start-up; each test starts without one and
leaves none behind.
"""

from __future__ import annotations

import asyncio

import pytest

from support.auth_db import forget_enforcer
from support.host_app import HOST_CONFIG, HOST_DIR
from tavrelin_core import AppConfig, DatabaseEngine


@pytest.fixture
def host_config(monkeypatch):
    """Loads the host's configuration; call it with the URL that its databases move to."""
    monkeypatch.setenv("TAVRELIN_ROOT", str(HOST_DIR))  # casbin/model.conf under config/
    monkeypatch.delenv("TAVRELIN_CONFIG_DIR", raising=False)
    AppConfig.load(HOST_CONFIG)
    forget_enforcer()

    def use_database(url: str) -> None:
        for database in (AppConfig.databases.Default, AppConfig.databases.Auth):
            database.url = url
            database.pool = "null"

    yield use_database
    asyncio.run(DatabaseEngine.dispose_all())
    forget_enforcer()
    AppConfig.unload()
