"""The example host under test: its configuration, with its databases moved to the test's.

The host builds the process's PermissionEngine at start-up; each test starts without one and
leaves none behind, with the policy table model's schema as the model declares it (none).
"""

from __future__ import annotations

import asyncio
import importlib.util
from pathlib import Path

import pytest

from tavrelin_auth.engine.policy_keeper import PermissionEngine
from tavrelin_auth.entity_table.t_auth_rule import AuthRule
from tavrelin_core import AppConfig, DatabaseEngine

HOST_DIR = Path(__file__).resolve().parents[2] / "examples" / "host"


def load_host_app(module_name: str):
    spec = importlib.util.spec_from_file_location(module_name, HOST_DIR / "app.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.app


@pytest.fixture
def host_config(monkeypatch):
    """Loads the host's configuration; call it with the URL that its databases move to."""
    monkeypatch.setenv("TAVRELIN_ROOT", str(HOST_DIR))  # casbin/model.conf under config/
    monkeypatch.delenv("TAVRELIN_CONFIG_DIR", raising=False)
    AppConfig.load(HOST_DIR / "config" / "app.toml")
    PermissionEngine._instance = None

    def use_database(url: str) -> None:
        for database in (AppConfig.databases.Default, AppConfig.databases.Auth):
            database.url = url
            database.pool = "null"

    yield use_database
    asyncio.run(DatabaseEngine.dispose_all())
    PermissionEngine._instance = None
    AuthRule.__table__.schema = None
    AppConfig.unload()
