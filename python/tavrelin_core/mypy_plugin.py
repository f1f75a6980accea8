"""mypy plugin: table models declared on a settings object's ``RegistryModel``.

A metadata package declares its tables as ``class Book(settings.RegistryModel, table=True)``,
where ``settings`` is a ``MetaRegistryProfile`` object. mypy takes base classes only from names
it can resolve while it reads the module, never from an attribute of an object, so without help
it reports such a class three times (unknown name, ``Any`` base, unknown ``table`` keyword).

Enable the plugin in the project's mypy configuration::

    [tool.mypy]
    plugins = ["tavrelin_core.mypy_plugin"]

With it, a module-level ``name = MetaRegistryProfile(...)`` (or a subclass's constructor) makes
mypy see ``name`` as a class of its own whose metaclass is the settings class: its attributes
(``EngineName``, ``Registry``, ``SchemaTable``, ...) keep their declared types, it is accepted
wherever a ``MetaRegistryProfile`` is expected, and ``name.RegistryModel`` names the model base
that the stub declares (``SQLModel``), so the table classes derived from it are typed as
SQLModel tables. Nothing of this exists at run time.
"""

from __future__ import annotations

from collections.abc import Callable
from functools import partial

from mypy.mro import calculate_mro
from mypy.nodes import GDEF, Block, ClassDef, SymbolTable, SymbolTableNode, TypeInfo
from mypy.plugin import DynamicClassDefContext, Plugin
from mypy.types import Instance, TypeType, get_proper_type

PROFILE = "tavrelin_core.meta.registry_profile.MetaRegistryProfile"


def _model_base(profile: TypeInfo) -> TypeInfo | None:
    """The class that the stub declares ``RegistryModel`` to be (``type[SQLModel]``)."""
    declared = profile.get("RegistryModel")
    model = get_proper_type(declared.type) if declared is not None else None
    if isinstance(model, TypeType):
        item = get_proper_type(model.item)
        if isinstance(item, Instance):
            return item.type
    return None


def _settings_as_class(profile: TypeInfo, ctx: DynamicClassDefContext) -> None:
    model = _model_base(profile)
    if model is None:
        return
    api = ctx.api
    definition = ClassDef(ctx.name, Block([]))
    definition.fullname = api.qualified_name(ctx.name)
    info = TypeInfo(SymbolTable(), definition, api.cur_mod_id)
    definition.info = info
    info.bases = [api.named_type("builtins.object")]
    info.metaclass_type = Instance(profile, [])
    calculate_mro(info)
    info.names["RegistryModel"] = SymbolTableNode(GDEF, model, plugin_generated=True)
    api.add_symbol_table_node(ctx.name, SymbolTableNode(GDEF, info, plugin_generated=True))


class RegistryProfilePlugin(Plugin):
    def get_dynamic_class_hook(self, fullname: str) -> Callable[[DynamicClassDefContext], None] | None:
        called = self.lookup_fully_qualified(fullname)
        if called is not None and isinstance(called.node, TypeInfo) and called.node.has_base(PROFILE):
            return partial(_settings_as_class, called.node)
        return None


def plugin(version: str) -> type[Plugin]:
    return RegistryProfilePlugin
