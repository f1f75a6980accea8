"""The extension modules, as the source tree declares them.

Each ``src/<package>/.../<module>.cpp`` that defines a ``PYBIND11_MODULE`` builds the module of
that import path, so the tests take their list of modules from there rather than keeping one.
"""

from __future__ import annotations

from pathlib import Path

SOURCES = Path(__file__).resolve().parents[2] / "src"


def extension_modules() -> list[str]:
    """The import paths of all extension modules, sorted."""
    return sorted(
        path.relative_to(SOURCES).with_suffix("").as_posix().replace("/", ".")
        for path in SOURCES.rglob("*.cpp")
        if "PYBIND11_MODULE(" in path.read_text(encoding="utf-8")
    )
