"""The application configuration object ``AppConfig``.

The configuration is a TOML file of the host::

    [[routers]]                      # one entry per feature package, in mounting order
    name = "tavrelin_auth"
    enabled = true
    prefix = "/auth"
    tags = ["auth"]
    check_database = false

    [auth]
    rebuild_auth_rule = false

    [auth.tenant]
    enabled = true

    [databases.Default]
    url = "sqlite+aiosqlite:///app.db"

Settings are read as attribute chains (``AppConfig.auth.tenant.enabled``); a key that the
file does not set raises ``AttributeError``. The file is the one named by the environment
variable ``TAVRELIN_CONFIG``, else ``app.toml`` in ``CoreUtil.get_config_path()``. It is read
on the first attribute access, or explicitly with ``AppConfig.load(path)``;
``AppConfig.load_dict(mapping)`` replaces the whole configuration with a mapping of the same
shape, and ``AppConfig.unload()`` forgets it so that the next access reads the file again.
"""

from __future__ import annotations

import os
import tomllib
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from tavrelin_core.util.core_util import CoreUtil


@dataclass(eq=False)
class RouterEntry:
    """One feature package to mount: an element of ``AppConfig.routers``."""

    name: str
    enabled: bool = True
    prefix: str | None = ""
    tags: list[str] | str | None = None
    check_database: bool = False


class ConfigSection:
    """One table of the configuration; its keys are its attributes."""

    def __init__(self, path: str, values: Mapping[str, Any]) -> None:
        self.__path = path
        for key, value in values.items():
            setattr(self, key, value)

    def __getattr__(self, name: str) -> Any:
        # Only reached for names that are not set.
        raise AttributeError(f"configuration key '{self.__path}{name}' is not set")

    def __repr__(self) -> str:
        keys = [key for key in vars(self) if key != "_ConfigSection__path"]
        return f"<ConfigSection {self.__path.rstrip('.') or '(root)'} keys={keys}>"


def _section(path: str, values: Mapping[str, Any]) -> ConfigSection:
    return ConfigSection(path, {key: _value(f"{path}{key}.", item) for key, item in values.items()})


def _value(path: str, value: Any) -> Any:
    if isinstance(value, Mapping):
        return _section(path, value)
    if isinstance(value, list):
        return [_value(path, item) for item in value]
    return value


def _router_entry(entry: Any) -> RouterEntry:
    if isinstance(entry, RouterEntry):
        return entry
    if not isinstance(entry, Mapping):
        raise TypeError(f"each entry of 'routers' must be a table, not {type(entry).__name__}")
    return RouterEntry(**entry)


def _build(values: Mapping[str, Any]) -> ConfigSection:
    values = dict(values)
    routers = values.pop("routers", None)
    root = _section("", values)
    if routers is not None:
        if not isinstance(routers, list):
            raise TypeError("'routers' must be a list of tables")
        root.routers = [_router_entry(entry) for entry in routers]
    return root


class _AppConfig:
    """The configuration holder behind the module-level ``AppConfig`` object."""

    __slots__ = ("_settings", "_source")

    def __init__(self) -> None:
        object.__setattr__(self, "_settings", None)
        object.__setattr__(self, "_source", None)

    @staticmethod
    def default_path() -> Path:
        named = os.environ.get("TAVRELIN_CONFIG")
        return Path(named) if named else CoreUtil.get_config_path() / "app.toml"

    def load(self, path: str | os.PathLike[str] | None = None) -> None:
        file = Path(path) if path is not None else self.default_path()
        try:
            with open(file, "rb") as handle:
                values = tomllib.load(handle)
        except FileNotFoundError:
            raise FileNotFoundError(
                f"configuration file {file} not found (set TAVRELIN_CONFIG to name the file)"
            ) from None
        object.__setattr__(self, "_settings", _build(values))
        object.__setattr__(self, "_source", file)

    def load_dict(self, values: Mapping[str, Any]) -> None:
        object.__setattr__(self, "_settings", _build(values))
        object.__setattr__(self, "_source", None)

    def unload(self) -> None:
        object.__setattr__(self, "_settings", None)
        object.__setattr__(self, "_source", None)

    def _loaded(self) -> ConfigSection:
        if self._settings is None:
            self.load()
        return self._settings

    def __getattr__(self, name: str) -> Any:
        # Private and special names are probes (copy, inspect, pytest), never settings:
        # answering them must not read the file.
        if name.startswith("_"):
            raise AttributeError(name)
        return getattr(self._loaded(), name)

    def __setattr__(self, name: str, value: Any) -> None:
        setattr(self._loaded(), name, value)

    def __delattr__(self, name: str) -> None:
        delattr(self._loaded(), name)

    def __repr__(self) -> str:
        return f"<AppConfig source={self._source} loaded={self._settings is not None}>"


AppConfig = _AppConfig()
