"""Loading the example host application from its file."""

from __future__ import annotations

import importlib.util
from pathlib import Path

HOST_DIR = Path(__file__).resolve().parents[2] / "examples" / "host"


def load_host_app(module_name: str):
    spec = importlib.util.spec_from_file_location(module_name, HOST_DIR / "app.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.app
