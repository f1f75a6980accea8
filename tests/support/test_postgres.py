import asyncio

import pytest
from sqlalchemy import text
from sqlalchemy.ext.asyncio import create_async_engine


def test_select_one(async_engine):
    async def query():
        async with async_engine.connect() as connection:
            return (await connection.execute(text("select 1"))).scalar_one()

    assert asyncio.run(query()) == 1


@pytest.mark.parametrize("round_", [1, 2])
def test_each_test_starts_with_an_empty_database(async_engine, round_):
    # Both rounds create the same table: the second fails if a database is reused.
    async def create():
        async with async_engine.begin() as connection:
            await connection.execute(text("create table leftover (id integer primary key)"))

    asyncio.run(create())


def test_shared_postgres_database_answers(postgres_url):
    async def query():
        engine = create_async_engine(postgres_url)
        try:
            async with engine.connect() as connection:
                return (await connection.execute(text("select current_database()"))).scalar_one()
        finally:
            await engine.dispose()

    assert asyncio.run(query()) == "tavrelin"
