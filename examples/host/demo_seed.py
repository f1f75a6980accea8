"""Start-up of the example host after the loaders: the enforcer, the tables, the default policy
and one demo user per role.

The policy comes from GuardedApi.permission_rules (role -> object -> actions), collected while
the feature routers registered (load_router imports their packages). The demo users are
settings ([[demo.users]]: a role and the token of its demo user "<role>-demo"); only the
tokens' hashes are stored.
"""

from __future__ import annotations

from sqlalchemy import text
from sqlmodel import select

from demo_shop.meta_config import meta_config as shop_settings
from tavrelin_auth import GuardedApi
from tavrelin_auth.engine.policy_keeper import PermissionEngine
from tavrelin_auth.entity_table.t_auth_user import AuthUser, hash_token
from tavrelin_core import AppConfig, AsyncSessionService, DatabaseEngine
from tavrelin_core.logger.logging_ import logging


async def create_tables() -> None:
    """The demo's own tables, where missing: the shop's (in its schema, where the database has
    schemas) and the users. A real deployment migrates its databases instead."""
    async with DatabaseEngine().get_async_engine(shop_settings.EngineName).begin() as connection:
        if shop_settings.SchemaTable:
            await connection.execute(text(f'CREATE SCHEMA IF NOT EXISTS "{shop_settings.SchemaTable}"'))
        await connection.run_sync(shop_settings.Registry.metadata.create_all)
    async with DatabaseEngine().get_async_engine("Auth").begin() as connection:
        await connection.run_sync(AuthUser.__table__.create, checkfirst=True)


async def seed_policy(keeper: PermissionEngine) -> None:
    """The default permission rules and the demo users' roles, into the stored policy."""
    enforcer = keeper.get_async_enforcer()
    await enforcer.load_policy()
    for role, objects in GuardedApi.permission_rules.items():
        for obj, actions in objects.items():
            for act in actions:
                if not enforcer.has_policy(role, obj, act):
                    await enforcer.add_policy(role, obj, act)
    for role, _ in demo_users():
        await enforcer.add_role_for_user(f"{role}-demo", role)


def demo_users() -> list[tuple[str, str]]:
    return [(entry.role, entry.token) for entry in AppConfig.demo.users]


async def seed_demo_users() -> None:
    async with AsyncSessionService().get_session("Auth") as session:
        for role, token in demo_users():
            username = f"{role}-demo"
            user = (await session.exec(select(AuthUser).where(AuthUser.username == username))).first()
            if user is None:
                user = AuthUser(username=username, name=username, token_hash=hash_token(token))
            user.token_hash = hash_token(token)
            session.add(user)
        await session.commit()
    logging.debug(f"demo users: {', '.join(f'{role}-demo' for role, _ in demo_users())}")


async def start_up() -> None:
    keeper = PermissionEngine()  # builds the enforcer; at start-up, not inside a request
    await keeper.check_table()
    await create_tables()
    await seed_policy(keeper)
    await seed_demo_users()
