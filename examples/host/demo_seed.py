"""Start-up of the example host after the loaders: the enforcer, the tables, the default policy
and the demo users.

The policy comes from GuardedApi.permission_rules (role -> object -> actions), collected while
the feature routers registered (load_router imports their packages). The demo users are
settings ([[demo.users]]: a username, its role, its token and its tenant); only the tokens'
hashes are stored.

Under `uvicorn --workers N` every worker runs this start-up at the same time. The workers take
turns: the whole start-up runs under a lock held across processes, a PostgreSQL advisory lock
on the "Auth" database, or on SQLite an exclusive lock on a file beside the database file. Each
step only adds what is missing (tables, rules, users), so a worker that comes later finds the
work done and changes nothing, and each rule is stored once.
"""

from __future__ import annotations

import asyncio
import fcntl
from collections.abc import AsyncIterator
from contextlib import asynccontextmanager
from pathlib import Path

from sqlalchemy import text
from sqlmodel import select

import choices
import notes
from demo_shop.meta_config import meta_config as shop_settings
from tavrelin_auth import GuardedApi
from tavrelin_auth.engine.policy_keeper import PermissionEngine
from tavrelin_auth.entity_table.t_auth_user import AuthUser, hash_token
from tavrelin_auth.services.auth_service import AuthService
from tavrelin_core import AppConfig, AsyncSessionService, DatabaseEngine
from tavrelin_core.logger.logging_ import logging


async def create_tables() -> None:
    """The demo shop's own tables, where missing: the shop's (in its schema, where the database has
    schemas) and the users. A real deployment migrates its databases instead."""
    async with DatabaseEngine().get_async_engine(shop_settings.EngineName).begin() as connection:
        if shop_settings.SchemaTable:
            await connection.execute(text(f'CREATE SCHEMA IF NOT EXISTS "{shop_settings.SchemaTable}"'))
        await connection.run_sync(shop_settings.Registry.metadata.create_all)
    async with DatabaseEngine().get_async_engine("Auth").begin() as connection:
        # getattr: SQLModel leaves __table__ out of its types
        await connection.run_sync(getattr(AuthUser, "__table__").create, checkfirst=True)


async def seed_policy(keeper: PermissionEngine) -> None:
    """The default permission rules and the demo users' roles, into the stored policy."""
    enforcer = keeper.get_async_enforcer()
    await enforcer.load_policy()
    AuthService.build_policy_index()  # now, not in the first request; the adds below keep it in step
    for role, objects in GuardedApi.permission_rules.items():
        for obj, actions in objects.items():
            for act in actions:
                if not enforcer.has_policy(role, obj, act):
                    await enforcer.add_policy(role, obj, act)
    for entry in AppConfig.demo.users:
        await enforcer.add_role_for_user(entry.username, entry.role)


async def seed_demo_users() -> None:
    entries = AppConfig.demo.users
    async with AsyncSessionService().get_session("Auth") as session:
        for entry in entries:
            user = (await session.exec(select(AuthUser).where(AuthUser.username == entry.username))).first()
            if user is None:
                user = AuthUser(username=entry.username, name=entry.username, token_hash=hash_token(entry.token))
            user.token_hash = hash_token(entry.token)
            user.tenant_id = entry.tenant
            session.add(user)
        await session.commit()
    logging.debug(f"demo users: {', '.join(entry.username for entry in entries)}")


@asynccontextmanager
async def one_start_up_at_a_time() -> AsyncIterator[None]:
    """Holds the start-up lock of the "Auth" database while the block runs."""
    engine = DatabaseEngine().get_async_engine("Auth")
    if engine.dialect.name == "postgresql":
        key = {"name": "tavrelin example host start-up"}
        async with engine.connect() as connection:
            await connection.execute(text("select pg_advisory_lock(hashtext(:name))"), key)
            await connection.commit()  # the lock belongs to the session, not to a transaction
            try:
                yield
            finally:
                await connection.execute(text("select pg_advisory_unlock(hashtext(:name))"), key)
                await connection.commit()
        return
    database = engine.url.database
    if engine.dialect.name != "sqlite" or not database or database == ":memory:":
        yield  # a database of this process alone
        return
    with await asyncio.to_thread(Path(f"{database}.start-up.lock").absolute().open, "a") as lock:
        await asyncio.to_thread(fcntl.flock, lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


async def start_up() -> None:
    keeper = PermissionEngine()  # builds the enforcer; at start-up, not inside a request
    async with one_start_up_at_a_time():
        await keeper.check_table()
        await create_tables()
        await notes.prepare_table()
        await choices.prepare_tables()
        await seed_policy(keeper)
        await seed_demo_users()
