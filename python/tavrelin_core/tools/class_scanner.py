"""``ClassScanner``: finds the instances of a class that the modules of a package define."""

from __future__ import annotations

import importlib
import pkgutil
from collections.abc import Callable, Iterator
from types import ModuleType
from typing import Any


class ClassScanner:
    @classmethod
    def find_classes_instances(
        cls,
        package_name: str,
        base_class: type,
        predicate: Callable[[Any], bool] | None = None,
    ) -> dict[str, Any]:
        """The instances of ``base_class`` bound at the top level of the package's modules.

        Imports the package and every module below it; an import error propagates. The result
        maps "<module>.<name>" to the instance, in a stable order: the package module first,
        then the modules in the order of ``pkgutil.walk_packages``, each in the order of its
        namespace. An instance bound in several places (imported from one module into another)
        is listed once, under its first binding. ``predicate``, when given, is asked about each
        instance and keeps those for which it is true.
        """
        if not isinstance(package_name, str):
            raise TypeError(f"package_name must be str, not {type(package_name).__name__}")
        if not isinstance(base_class, type):
            raise TypeError(f"base_class must be a class, not {type(base_class).__name__}")
        found: dict[str, Any] = {}
        seen: set[int] = set()
        for module in cls._modules(package_name):
            for attr, value in list(vars(module).items()):
                if id(value) in seen or not isinstance(value, base_class):
                    continue
                if predicate is not None and not predicate(value):
                    continue
                seen.add(id(value))
                found[f"{module.__name__}.{attr}"] = value
        return found

    @staticmethod
    def _modules(package_name: str) -> Iterator[ModuleType]:
        package = importlib.import_module(package_name)
        yield package
        path = getattr(package, "__path__", None)
        if path is None:  # a plain module: nothing below it
            return
        for info in pkgutil.walk_packages(path=path, prefix=f"{package.__name__}."):
            yield importlib.import_module(info.name)
