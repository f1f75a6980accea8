import importlib as importlib
import pkgutil as pkgutil
from types import ModuleType
from typing import Any

from tavrelin_app.checker import (
    check_metadata_to_database as check_metadata_to_database,
)
from tavrelin_core.config.app_config import AppConfig as AppConfig
from tavrelin_core.logger.logging_ import logging as logging

async def load_meta_config() -> None: ...
def _scan_package_instances(package_name: str, target_class: type[Any]) -> dict[str, list[Any]]: ...
def _find_meta_config(
    result_instances: dict[str, list[Any]], package_module: ModuleType, target_class: type[Any]
) -> None: ...
