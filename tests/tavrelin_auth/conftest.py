"""The "Auth" database of the access-control tests, on SQLite and on PostgreSQL.

``auth_db`` configures "Auth" on the test's database, points the configuration directory at
the example host's (for "casbin/model.conf") and gives each test a fresh ``PermissionEngine``;
the policy table model's schema, which a load may change for the process, starts and ends as
the model declares it (none).
"""

from __future__ import annotations

import asyncio
from pathlib import Path

import pytest
from sqlalchemy import func
from sqlmodel import select

from tavrelin_auth.engine.policy_keeper import PermissionEngine
from tavrelin_auth.entity_table.t_auth_rule import AuthRule
from tavrelin_auth.entity_table.t_auth_user import AuthUser, hash_token
from tavrelin_core import AppConfig, AsyncSessionService, DatabaseEngine

HOST_CONFIG = Path(__file__).resolve().parents[2] / "examples" / "host" / "config"


def configure(url: str, rebuild: bool = True) -> None:
    AppConfig.load_dict({"auth": {"rebuild_auth_rule": rebuild}, "databases": {"Auth": {"url": url, "pool": "null"}}})


@pytest.fixture
def fresh_engine(monkeypatch):
    """A process without a PermissionEngine yet; the model file from the example host."""
    monkeypatch.setenv("TAVRELIN_CONFIG_DIR", str(HOST_CONFIG))
    AuthRule.__table__.schema = None
    PermissionEngine._instance = None
    yield
    PermissionEngine._instance = None
    AuthRule.__table__.schema = None
    asyncio.run(DatabaseEngine.dispose_all())
    AppConfig.unload()


@pytest.fixture
def auth_db(db_url, fresh_engine):
    configure(db_url)
    return db_url


async def seed(users=(), roles=(), policies=()) -> None:
    """Policy and user tables with users (token, username, name), role links (user, role)
    and policies (role, object, action); the enforcer holds the stored policy."""
    keeper = PermissionEngine()
    await keeper.check_table()
    engine = DatabaseEngine().get_async_engine("Auth")
    async with engine.begin() as connection:
        await connection.run_sync(AuthUser.__table__.create, checkfirst=True)
    async with AsyncSessionService().get_session("Auth") as session:
        for token, username, name in users:
            session.add(AuthUser(username=username, name=name, token_hash=hash_token(token)))
        await session.commit()
    enforcer = keeper.get_async_enforcer()
    for user, role in roles:
        await enforcer.add_role_for_user(user, role)
    for policy in policies:
        await enforcer.add_policy(*policy)


async def stored_rules() -> int:
    async with AsyncSessionService().get_session("Auth") as session:
        return (await session.exec(select(func.count()).select_from(AuthRule))).one()
