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

A file is checked when it loads (``FileSettings``): the keys that the modules read must be
present and of their type, taken as the file writes them ("false" is no boolean, 1 no text).
A bad file raises ``ConfigError``, whose one message names the file and, for each problem, the
key and what was expected. ``load_dict`` takes its mapping as given: it is the way for code to
set values that a file could not hold. A host checks its own sections of the file the same way,
with a pydantic model of its own: ``AppConfig.check(model)``.
"""

from __future__ import annotations

import os
import tomllib
from collections.abc import Mapping
from pathlib import Path
from typing import Annotated, Any

from pydantic import BaseModel, ConfigDict, PlainValidator, ValidationError
from pydantic_core import PydanticCustomError

from tavrelin_core.util.core_util import CoreUtil


class ConfigError(ValueError):
    """A configuration file that cannot be used."""


def _tags(value: Any) -> Any:
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, list) and all(isinstance(tag, str) for tag in value):
        return value
    raise PydanticCustomError("tags_type", "Input should be a text or a list of texts")


class RouterEntry(BaseModel):
    """One feature package to mount: an element of ``AppConfig.routers``."""

    model_config = ConfigDict(strict=True, extra="forbid")

    name: str
    enabled: bool = True
    prefix: str | None = ""
    tags: Annotated[list[str] | str | None, PlainValidator(_tags)] = None
    check_database: bool = False


class _Section(BaseModel):
    # Further keys are the host's own: kept, and read like the checked ones.
    model_config = ConfigDict(strict=True, extra="allow")


class TenantSettings(_Section):
    enabled: bool


class AuthSettings(_Section):
    rebuild_auth_rule: bool
    tenant: TenantSettings


class DatabaseSettings(_Section):
    url: str
    pool: str | None = None


class FileSettings(_Section):
    """What a configuration file must hold."""

    routers: list[RouterEntry] = []
    auth: AuthSettings
    databases: dict[str, DatabaseSettings] = {}


def _key(location: tuple[str | int, ...]) -> str:
    """("routers", 0, "enabled") -> "routers[0].enabled"."""
    text = ""
    for part in location:
        text += f"[{part}]" if isinstance(part, int) else f".{part}"
    return text.lstrip(".")


def _problems(file: Path, error: ValidationError) -> ConfigError:
    lines = []
    for problem in error.errors():
        line = f"  {_key(problem['loc'])}: {problem['msg']}"
        if problem["type"] not in ("missing", "extra_forbidden"):
            line += f", got {problem['input']!r}"
        lines.append(line)
    return ConfigError(f"configuration file {file} is not valid:\n" + "\n".join(lines))


class ConfigSection:
    """One table of the configuration; its keys are its attributes."""

    # the root table's router entries, checked apart from the rest
    routers: list[RouterEntry]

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


def _build(values: Mapping[str, Any], routers: list[RouterEntry] | None) -> ConfigSection:
    values = {key: value for key, value in values.items() if key != "routers"}
    root = _section("", values)
    if routers is not None:
        root.routers = routers
    return root


def _given_entries(values: Mapping[str, Any]) -> list[RouterEntry] | None:
    """The router entries of a mapping given by code, taken as they are."""
    routers = values.get("routers")
    if routers is None:
        return None
    if not isinstance(routers, list):
        raise TypeError("'routers' must be a list of tables")
    entries = []
    for entry in routers:
        if not isinstance(entry, (RouterEntry, Mapping)):
            raise TypeError(f"each entry of 'routers' must be a table, not {type(entry).__name__}")
        entries.append(entry if isinstance(entry, RouterEntry) else RouterEntry.model_construct(**entry))
    return entries


class _AppConfig:
    """The configuration holder behind the module-level ``AppConfig`` object."""

    __slots__ = ("_settings", "_source", "_values")
    _settings: ConfigSection | None

    def __init__(self) -> None:
        self.unload()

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
        except tomllib.TOMLDecodeError as error:
            raise ConfigError(f"configuration file {file} is not valid TOML: {error}") from None
        try:
            checked = FileSettings.model_validate(values)
        except ValidationError as error:
            raise _problems(file, error) from None
        object.__setattr__(self, "_settings", _build(values, checked.routers))
        object.__setattr__(self, "_source", file)
        object.__setattr__(self, "_values", values)

    def load_dict(self, values: Mapping[str, Any]) -> None:
        object.__setattr__(self, "_settings", _build(values, _given_entries(values)))
        object.__setattr__(self, "_source", None)
        object.__setattr__(self, "_values", None)

    def unload(self) -> None:
        object.__setattr__(self, "_settings", None)
        object.__setattr__(self, "_source", None)
        object.__setattr__(self, "_values", None)

    def check(self, model: type[BaseModel]) -> None:
        """Checks the file, as it was read, against a host's model of its own sections (a model
        that lets the keys of other sections pass); a bad value raises ``ConfigError`` as a bad
        file does. A configuration given by ``load_dict`` is taken as given."""
        self._loaded()
        if self._source is None:
            return
        try:
            model.model_validate(self._values)
        except ValidationError as error:
            raise _problems(self._source, error) from None

    def _loaded(self) -> ConfigSection:
        if self._settings is None:
            self.load()
        assert self._settings is not None  # load() sets it or raises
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
