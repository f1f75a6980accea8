"""Driving one coroutine in a fresh session, from a synchronous test."""

import asyncio

from sqlmodel.ext.asyncio.session import AsyncSession


def run_in_session(engine, action):
    """``await action(db)`` in a new session on ``engine``, on a new event loop; its result."""

    async def session():
        async with AsyncSession(engine) as db:
            return await action(db)

    return asyncio.run(session())
