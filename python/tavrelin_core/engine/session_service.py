"""``AsyncSessionService``: database sessions for a named database configuration."""

from __future__ import annotations

from collections.abc import AsyncIterator
from contextlib import asynccontextmanager

from sqlmodel.ext.asyncio.session import AsyncSession

from tavrelin_core.engine.database_engine import DatabaseEngine


class AsyncSessionService:
    @asynccontextmanager
    async def get_session(self, name: str) -> AsyncIterator[AsyncSession]:
        """A session on the engine of configuration ``name``; rolled back when the block
        fails, closed when it ends. Committing is the caller's."""
        session = AsyncSession(DatabaseEngine().get_async_engine(name), expire_on_commit=False)
        try:
            yield session
        except BaseException:
            await session.rollback()
            raise
        finally:
            await session.close()
