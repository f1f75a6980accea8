"""``DatabaseEngine``: the asynchronous engine of each named database configuration.

A configuration is a table under ``[databases]`` of the host's configuration::

    [databases.Auth]
    url = "postgresql+asyncpg://user:secret@127.0.0.1:5432/app"
    pool = "null"            # optional: open a connection per use instead of pooling

One engine is made per configuration name and URL and shared by the whole process.

Every connection to an SQLite database is put into WAL mode with a 30 s lock wait when it opens:
in the default rollback journal a writer waits for every reader, and the driver's 5 s wait runs
out when several processes (``uvicorn --workers N``) write at once ("database is locked").
"""

from __future__ import annotations

import threading
from typing import Any, ClassVar

from sqlalchemy import event
from sqlalchemy.engine import make_url
from sqlalchemy.ext.asyncio import AsyncEngine, create_async_engine
from sqlalchemy.pool import NullPool

from tavrelin_core.config.app_config import AppConfig

# Dialects whose databases hold named schemas.
_SCHEMA_DIALECTS = frozenset({"postgresql"})

SQLITE_LOCK_WAIT_MS = 30_000


def _open_sqlite(dbapi_connection: Any, connection_record: Any) -> None:
    cursor = dbapi_connection.cursor()
    try:
        # The wait first: switching the journal mode takes a lock of its own.
        cursor.execute(f"PRAGMA busy_timeout = {SQLITE_LOCK_WAIT_MS}")
        cursor.execute("PRAGMA journal_mode = WAL")
    finally:
        cursor.close()


class DatabaseEngine:
    """Engines by configuration name; the instances are stateless views of one shared cache."""

    _engines: ClassVar[dict[tuple[str, str], AsyncEngine]] = {}
    _lock = threading.Lock()

    @staticmethod
    def _settings(name: str) -> Any:
        databases = AppConfig.databases
        try:
            return getattr(databases, name)
        except AttributeError:
            raise KeyError(f"no database configuration named {name!r}") from None

    def get_url(self, name: str) -> str:
        return str(self._settings(name).url)

    def get_async_engine(self, name: str) -> AsyncEngine:
        settings = self._settings(name)
        url = str(settings.url)
        key = (name, url)
        with self._lock:
            engine = self._engines.get(key)
            if engine is None:
                options: dict[str, Any] = {}
                if getattr(settings, "pool", None) == "null":
                    options["poolclass"] = NullPool
                engine = self._engines[key] = create_async_engine(url, **options)
                if engine.dialect.name == "sqlite":
                    event.listen(engine.sync_engine, "connect", _open_sqlite)
            return engine

    def support_schema(self, name: str) -> bool:
        return make_url(self.get_url(name)).get_backend_name() in _SCHEMA_DIALECTS

    @classmethod
    async def dispose_all(cls) -> None:
        """Closes every engine made so far (end of the process, or between tests)."""
        with cls._lock:
            engines = list(cls._engines.values())
            cls._engines.clear()
        for engine in engines:
            await engine.dispose()
