"""Tavrelin core package: configuration, logging and utility services shared by every module."""

# util and logger first: the configuration module builds on CoreUtil.
from tavrelin_core.util.core_util import CoreUtil
from tavrelin_core.logger.logging_ import logging
from tavrelin_core.config.app_config import AppConfig

__all__ = ["AppConfig", "CoreUtil", "logging"]
