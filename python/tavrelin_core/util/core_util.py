"""Project paths and tree helpers."""

from __future__ import annotations

import importlib.util
import os
from collections.abc import MutableMapping
from pathlib import Path
from typing import Any


def _shipped_templates() -> Path:
    # found without importing tavrelin_meta, which imports this package
    spec = importlib.util.find_spec("tavrelin_meta")
    if spec is None or not spec.submodule_search_locations:
        raise FileNotFoundError(
            "the code generator's templates come with the tavrelin_meta package: it is not installed"
        )
    return Path(spec.submodule_search_locations[0]) / "templates"


class CoreUtil:
    """Functions called on the class itself.

    The project root is the folder named by ``TAVRELIN_ROOT``, else the current working
    directory; the configuration directory is ``TAVRELIN_CONFIG_DIR``, else ``<root>/config``;
    the code generator's template folder is ``TAVRELIN_TEMPLATES``, else the templates shipped
    in the ``tavrelin_meta`` package. All are read at every call, so a host (or a test) may
    change them at any time.
    """

    @classmethod
    def get_root_path(cls) -> Path:
        root = os.environ.get("TAVRELIN_ROOT")
        return Path(root).absolute() if root else Path.cwd()

    @classmethod
    def get_config_path(cls) -> Path:
        config_dir = os.environ.get("TAVRELIN_CONFIG_DIR")
        return Path(config_dir).absolute() if config_dir else cls.get_root_path() / "config"

    @classmethod
    def get_path(cls, name: str) -> Path:
        """The resource folder ``name``: for "templates" the code generator's template folder,
        for any other name that folder under the project root."""
        if name == "templates":
            configured = os.environ.get("TAVRELIN_TEMPLATES")
            return Path(configured).absolute() if configured else _shipped_templates()
        return cls.get_root_path() / name

    @classmethod
    def remove_node_attr(cls, nodes: list[Any], children_node_name: str, remove_attrs: list[str]) -> list[Any]:
        """Remove ``remove_attrs`` from every node of a tree, in place, and return ``nodes``.

        A node is a mapping or an object; its sub-nodes are the list under
        ``children_node_name`` (missing or none for a leaf).
        """
        pending = list(nodes or ())
        while pending:
            node = pending.pop()
            if isinstance(node, MutableMapping):
                children: Any = node.get(children_node_name)
                for attr in remove_attrs:
                    node.pop(attr, None)
            else:
                children = getattr(node, children_node_name, None)
                for attr in remove_attrs:
                    if hasattr(node, attr):
                        delattr(node, attr)
            if children:
                pending.extend(children)
        return nodes
