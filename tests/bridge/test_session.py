"""A C++ coroutine awaiting a real SQLAlchemy AsyncSession, on SQLite and on PostgreSQL."""

import asyncio

from sqlalchemy.ext.asyncio import AsyncSession

import _bridge_probe as probe


def test_cpp_coroutine_awaits_session_execute(async_engine):
    async def main():
        async with AsyncSession(async_engine) as session, session.begin():
            return [await probe.session_scalar(session, n) for n in (41, 1)]

    assert asyncio.run(main()) == [42, 2]


def test_concurrent_sessions_in_cpp_coroutines(async_engine):
    async def one(n):
        async with AsyncSession(async_engine) as session:
            return await probe.session_scalar(session, n)

    async def main():
        return await asyncio.gather(*(asyncio.create_task(one(n)) for n in range(5)))

    assert asyncio.run(main()) == [1, 2, 3, 4, 5]
