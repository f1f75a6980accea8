"""Engines of the named database configurations."""

import asyncio

import pytest
from sqlalchemy import text

from tavrelin_core import AppConfig, DatabaseEngine


@pytest.fixture
def configured(db_url):
    AppConfig.load_dict({"databases": {"Main": {"url": db_url, "pool": "null"}}})
    yield db_url
    asyncio.run(DatabaseEngine.dispose_all())
    AppConfig.unload()


def test_one_engine_per_name_that_connects(configured):
    engine = DatabaseEngine().get_async_engine("Main")
    assert DatabaseEngine().get_async_engine("Main") is engine

    async def ask():
        async with engine.connect() as conn:
            return (await conn.execute(text("select 1 + 1"))).scalar()

    assert asyncio.run(ask()) == 2
    assert DatabaseEngine().support_schema(name="Main") is configured.startswith("postgresql")


def test_unknown_configuration(configured):
    with pytest.raises(KeyError, match="'Nope'"):
        DatabaseEngine().get_async_engine("Nope")


@pytest.mark.parametrize("db_url", ["sqlite"], indirect=True)
def test_sqlite_connections_open_in_wal_mode_with_a_30_s_lock_wait(configured):
    # every connection, not only the first: the lock wait belongs to the connection
    engine = DatabaseEngine().get_async_engine("Main")

    async def ask():
        async with engine.connect() as first, engine.connect() as second:
            return [
                (
                    (await conn.execute(text("pragma journal_mode"))).scalar(),
                    (await conn.execute(text("pragma busy_timeout"))).scalar(),
                )
                for conn in (first, second)
            ]

    assert asyncio.run(ask()) == [("wal", 30000)] * 2
