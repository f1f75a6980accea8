"""Loading the example host application from its file."""

from __future__ import annotations

import importlib.util
from pathlib import Path

from tavrelin_core import AppConfig

HOST_DIR = Path(__file__).resolve().parents[2] / "examples" / "host"
HOST_CONFIG = HOST_DIR / "config" / "app.toml"


def load_host_app(module_name: str):
    """The host's app; its routers are mounted at import, from the host's configuration."""
    AppConfig.load(HOST_CONFIG)
    spec = importlib.util.spec_from_file_location(module_name, HOST_DIR / "app.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.app
