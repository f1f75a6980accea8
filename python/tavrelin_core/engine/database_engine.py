"""``DatabaseEngine``: the asynchronous engine of each named database configuration.

A configuration is a table under ``[databases]`` of the host's configuration::

    [databases.Auth]
    url = "postgresql+asyncpg://user:secret@127.0.0.1:5432/app"
    pool = "null"            # optional: open a connection per use instead of pooling

One engine is made per configuration name and URL and shared by the whole process.
"""

from __future__ import annotations

import threading
from typing import Any

from sqlalchemy.engine import make_url
from sqlalchemy.ext.asyncio import AsyncEngine, create_async_engine
from sqlalchemy.pool import NullPool

from tavrelin_core.config.app_config import AppConfig

# Dialects whose databases hold named schemas.
_SCHEMA_DIALECTS = frozenset({"postgresql"})


class DatabaseEngine:
    """Engines by configuration name; the instances are stateless views of one shared cache."""

    _engines: dict[tuple[str, str], AsyncEngine] = {}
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
