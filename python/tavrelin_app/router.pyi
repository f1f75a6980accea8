from typing import Any

from fastapi import APIRouter, FastAPI

from tavrelin_core.config.app_config import AppConfig as AppConfig
from tavrelin_core.logger.logging_ import logging as logging
from tavrelin_core.tools.class_scanner import ClassScanner as ClassScanner

def load_router(fastapi: FastAPI) -> None: ...
def _set_router_tags(router: APIRouter, new_tags: list[Any]) -> None: ...
