"""The "Auth" database of the access-control tests: configuration, seeding, stored rules."""

from __future__ import annotations

from pathlib import Path

from sqlalchemy import func
from sqlmodel import select

from tavrelin_auth.engine.policy_keeper import PermissionEngine
from tavrelin_auth.entity_table.t_auth_rule import AuthRule
from tavrelin_auth.entity_table.t_auth_user import AuthUser, hash_token
from tavrelin_core import AppConfig, AsyncSessionService, DatabaseEngine

# The example host's configuration directory holds the casbin model file.
HOST_CONFIG = Path(__file__).resolve().parents[2] / "examples" / "host" / "config"


def configure(url: str) -> None:
    AppConfig.load_dict({"auth": {"rebuild_auth_rule": True}, "databases": {"Auth": {"url": url, "pool": "null"}}})


def forget_enforcer() -> None:
    """No PermissionEngine in the process yet, and the policy table model's schema as the model
    declares it (none): a load may change both for the whole process."""
    PermissionEngine._instance = None
    AuthRule.__table__.schema = None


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
