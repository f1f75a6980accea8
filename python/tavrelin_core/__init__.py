"""Tavrelin core package: configuration, logging and utility services shared by every module."""

# The order of the imports matters, so the import sorter leaves this file alone.
# isort: skip_file
# util and logger first: the configuration module builds on CoreUtil.
from tavrelin_core.util.core_util import CoreUtil
from tavrelin_core.logger.logging_ import logging
from tavrelin_core.config.app_config import AppConfig
from tavrelin_core.engine.database_engine import DatabaseEngine
from tavrelin_core.engine.session_service import AsyncSessionService
from sqlmodel.ext.asyncio.session import AsyncSession
from tavrelin_core.query.query_request import QueryRequest
from tavrelin_core.query.query_service import QueryService

# The extension modules last: they import the modules above while this package is loading.
from tavrelin_core.exception.fault_types import ServiceError
from tavrelin_core.meta.registry_profile import MetaRegistryProfile

__all__ = [
    "AppConfig",
    "AsyncSession",
    "AsyncSessionService",
    "CoreUtil",
    "DatabaseEngine",
    "MetaRegistryProfile",
    "QueryRequest",
    "QueryService",
    "ServiceError",
    "logging",
]
