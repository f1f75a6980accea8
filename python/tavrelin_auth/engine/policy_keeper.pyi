import threading as threading
from typing import ClassVar, Self

from casbin import AsyncEnforcer as AsyncEnforcer  # type: ignore[import-untyped]
from casbin_async_sqlalchemy_adapter import Adapter as SQLAlchemyAdapter  # type: ignore[import-untyped]
from sqlalchemy import inspect as inspect
from sqlalchemy.ext.asyncio import AsyncEngine

from tavrelin_auth.entity_table.t_auth_rule import AuthRule as AuthRule
from tavrelin_core.config.app_config import AppConfig as AppConfig
from tavrelin_core.engine.database_engine import DatabaseEngine as DatabaseEngine
from tavrelin_core.logger.logging_ import logging as logging
from tavrelin_core.util.core_util import CoreUtil as CoreUtil

class PermissionEngine:
    _instance: ClassVar[PermissionEngine | None]
    _lock: ClassVar[threading.Lock]
    _enforcer: AsyncEnforcer | None
    engine: AsyncEngine
    adapter: SQLAlchemyAdapter
    def __new__(cls) -> Self: ...
    def get_async_enforcer(self) -> AsyncEnforcer: ...
    async def check_table(self) -> None: ...
    async def _check_table_exists(self) -> bool: ...
    def _load(self) -> None: ...
