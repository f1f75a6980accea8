"""Fixtures of the start-up loader tests: real packages written to disk, the configured
entries, and the lines written through the shared logging object."""

from __future__ import annotations

import importlib
import itertools
import logging as std_logging
import sys
import textwrap

import pytest

from tavrelin_core import AppConfig

_package_numbers = itertools.count(1)


@pytest.fixture
def make_package(tmp_path, monkeypatch):
    """Writes a package below a folder on sys.path and returns its (unique) name.

    ``make_package({"__init__.py": "...", "sub/meta_config.py": "..."})``: the files of the
    package, by path inside it; every folder gets an empty ``__init__.py`` unless given. The
    text "{pkg}" in a file stands for the package's name. The package and its modules are
    forgotten after the test.
    """
    root = tmp_path / "packages"
    root.mkdir()
    monkeypatch.syspath_prepend(str(root))
    names = []

    def make(files: dict[str, str], name: str | None = None) -> str:
        name = name or f"pkg_{next(_package_numbers)}"
        names.append(name)
        base = root / name
        base.mkdir()
        for relative, source in files.items():
            path = base / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(source).replace("{pkg}", name), encoding="utf-8")
        for folder in [base, *(p for p in base.rglob("*") if p.is_dir())]:
            init = folder / "__init__.py"
            if not init.exists():
                init.write_text("", encoding="utf-8")
        importlib.invalidate_caches()
        return name

    yield make
    for module in [m for m in sys.modules if m.split(".")[0] in names]:
        del sys.modules[module]


@pytest.fixture
def routers():
    """Sets ``AppConfig.routers`` from a list of entry mappings (and any further settings);
    returns the entries."""

    def configure(entries: list[dict], **settings) -> list:
        AppConfig.load_dict({"routers": entries, **settings})
        return AppConfig.routers

    yield configure
    AppConfig.unload()


@pytest.fixture
def log_lines(caplog):
    """The (level, text) pairs written to the "tavrelin" logger so far."""
    caplog.set_level(std_logging.DEBUG, logger="tavrelin")
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "tavrelin"]
