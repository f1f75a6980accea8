"""The stored policy on SQLite goes through the engine of "Auth", and so opens as its other
connections do: in WAL mode, with a 30 s lock wait."""

import asyncio

import pytest
from sqlalchemy import text

from tavrelin_auth.engine.policy_keeper import PermissionEngine


@pytest.mark.parametrize("db_url", ["sqlite"], indirect=True)
def test_the_adapter_opens_sqlite_in_wal_mode_with_a_30_s_lock_wait(auth_db):
    adapter = PermissionEngine().adapter

    async def ask():
        async with adapter.session_local() as session:
            return (
                (await session.execute(text("pragma journal_mode"))).scalar(),
                (await session.execute(text("pragma busy_timeout"))).scalar(),
            )

    assert asyncio.run(ask()) == ("wal", 30000)
