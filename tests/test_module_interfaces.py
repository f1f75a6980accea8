"""What each extension module binds and declares, as seen from Python.

One row per module: the names it imports (bound to the very objects the host would import),
the names it must not hold, its own names in order, each name's kind, class bases, signatures
and docstrings as inspect reports them, and calls refused for their argument count. The stubs'
agreement with the modules is held by test_typed_modules (stubtest); this table holds what a
stub cannot show: the import bindings, declaration order, docstrings and exact signature text.
"""

from __future__ import annotations

import contextvars
import importlib
import inspect
import json
import pkgutil
import re
import threading
import typing
from dataclasses import dataclass, field
from pathlib import Path

import black
import casbin
import casbin_async_sqlalchemy_adapter
import fastapi
import jinja2
import pytest
import sqlalchemy
import sqlalchemy.orm
import sqlmodel
import sqlmodel.ext.asyncio.session
from fastapi import FastAPI

import tavrelin_core
from support.modules import extension_modules
from tavrelin_app import checker
from tavrelin_auth.auth.auth_data_rule import AuthDataRule
from tavrelin_auth.entity_table.t_auth_rule import AuthRule
from tavrelin_auth.services.auth_service import AuthService
from tavrelin_core.exception.fault_types import DataNotFoundException
from tavrelin_core.tools import ClassScanner
from tavrelin_core.tools.tenant_manager import TenantManager
from tavrelin_meta.generate.entity_table.meta_schema import MetaSchema
from tavrelin_meta.generate.entity_table.meta_table import MetaTable
from tavrelin_meta.generate.entity_table.meta_view import MetaView
from tavrelin_meta.generate.entity_table.sys_enum_field import EnumField, EnumFieldResponse
from tavrelin_meta.schema.enum import ChoiceLookupRequest
from tavrelin_meta.tools.meta_convert import MetaConverter
from tavrelin_meta.tools.meta_query import MetaQuery
from tavrelin_meta.tools.template_clazz import TemplateClazz, TemplateColumn

REPO = Path(__file__).resolve().parents[1]


@dataclass
class Interface:
    module: str
    # name -> the object it must be bound to (the import, not a copy)
    binds: dict[str, object] = field(default_factory=dict)
    # names the module must not hold (imported only where they are used)
    lacks: list[str] = field(default_factory=list)
    # package -> names it re-exports from this module
    exported_by: dict[str, list[str]] = field(default_factory=dict)
    # owner ("" for the module) -> its own names in declaration order (dunders only where listed)
    members: dict[str, list[str]] = field(default_factory=dict)
    # dotted name -> kind: "class", "[async ]function", "[async ]classmethod", "[async ]staticmethod",
    # or the exact type of a value
    kinds: dict[str, object] = field(default_factory=dict)
    bases: dict[str, tuple[type, ...]] = field(default_factory=dict)
    signatures: dict[str, str] = field(default_factory=dict)
    docs: dict[str, str | None] = field(default_factory=dict)
    # dotted name -> value it equals
    values: dict[str, object] = field(default_factory=dict)
    # (dotted name, positional arguments, message of the TypeError)
    refused: list[tuple[str, tuple, str]] = field(default_factory=list)

    def __str__(self) -> str:
        return self.module


# the modules bind typing's own alias, which is not the builtin list
TYPING_LIST = typing.List  # noqa: UP006
CORE = {name: getattr(tavrelin_core, name) for name in ("AppConfig", "logging", "DatabaseEngine", "CoreUtil")}
SCAFFOLD_WRITER_IMPORTS = {
    "json": json,
    "Literal": typing.Literal,
    "List": TYPING_LIST,
    "black": black,
    "jinja2": jinja2,
    "AsyncSession": tavrelin_core.AsyncSession,
    "CoreUtil": tavrelin_core.CoreUtil,
    "MetaConverter": MetaConverter,
    "MetaQuery": MetaQuery,
    "TemplateColumn": TemplateColumn,
    "TemplateClazz": TemplateClazz,
    "MetaTable": MetaTable,
    "MetaView": MetaView,
}
CHOICE_LOOKUP_METHODS = [
    "query_schema",
    "query_field",
    "_query_field_pid",
    "_query_field_no_pid",
    "_query_field_all",
    "_get_query_request_flied",
    "_get_query_request_schema",
]

INTERFACES = [
    Interface(
        "tavrelin_core.exception.fault_types",
        exported_by={"tavrelin_core": ["ServiceError"]},
    ),
    Interface(
        "tavrelin_core.tools.caller_identity",
        binds={"HTTPException": fastapi.HTTPException, "AppConfig": tavrelin_core.AppConfig},
        kinds={"caller_identity": contextvars.ContextVar},
        values={"caller_identity.name": "user_info"},
    ),
    Interface(
        "tavrelin_core.meta.registry_profile",
        binds={
            "registry": sqlalchemy.orm.registry,
            "SQLModel": sqlmodel.SQLModel,
            "DatabaseEngine": tavrelin_core.DatabaseEngine,
            "logging": tavrelin_core.logging,
        },
        exported_by={"tavrelin_core": ["MetaRegistryProfile"]},
        bases={"MetaRegistryProfile": (object,)},
        docs={"MetaRegistryProfile": None},
    ),
    Interface(
        "tavrelin_core.services.record_crud",
        binds={
            "TenantManager": TenantManager,
            "DataNotFoundException": DataNotFoundException,
            "AsyncSession": sqlmodel.ext.asyncio.session.AsyncSession,
        },
        bases={"RecordCrud": (object,)},
    ),
    Interface(
        "tavrelin_generic.services.model_listing",
        binds={"List": TYPING_LIST},
        bases={"ModelListing": (object,)},
        docs={"ModelListing": None},
        kinds={"ModelListing.get_model_list": "staticmethod"},
        signatures={"ModelListing.get_model_list": "(request_models, model_class)"},
    ),
    Interface(
        "tavrelin_auth.engine.policy_keeper",
        binds={
            "threading": threading,
            "AsyncEnforcer": casbin.AsyncEnforcer,
            "SQLAlchemyAdapter": casbin_async_sqlalchemy_adapter.Adapter,
            "inspect": sqlalchemy.inspect,
            "AuthRule": AuthRule,
            **CORE,
        },
        kinds={"PermissionEngine._lock": type(threading.Lock())},
    ),
    Interface(
        "tavrelin_auth.auth.guarded_api",
        binds={
            "Depends": fastapi.Depends,
            "APIRouter": fastapi.APIRouter,
            "Request": fastapi.Request,
            "AsyncSession": sqlmodel.ext.asyncio.session.AsyncSession,
            "MetaRegistryProfile": tavrelin_core.MetaRegistryProfile,
            "ServiceError": tavrelin_core.ServiceError,
            "AsyncSessionService": tavrelin_core.AsyncSessionService,
            "AuthDataRule": AuthDataRule,
            "AuthService": AuthService,
        },
        exported_by={"tavrelin_auth": ["GuardedApi"]},
    ),
    Interface(
        "tavrelin_app.router",
        binds={
            "AppConfig": tavrelin_core.AppConfig,
            "logging": tavrelin_core.logging,
            "ClassScanner": ClassScanner,
            "List": TYPING_LIST,
        },
        lacks=["GuardedApi"],
        signatures={"load_router": "(fastapi)", "_set_router_tags": "(router, new_tags: 'List[str]')"},
        docs={
            "load_router": "从 AppConfig 加载并注册所有启用的路由模块",
            "_set_router_tags": (
                "强制覆盖 GuardedApi 中所有路由的 tags 属性。\n\nArgs:\n    router (GuardedApi): 目标路由实例\n"
                "    new_tags (List[str]): 新的标签列表\n"
            ),
        },
        refused=[("load_router", (FastAPI(), FastAPI()), "load_router() takes 1 positional argument but 2 were given")],
    ),
    Interface(
        "tavrelin_app.meta",
        binds={
            "importlib": importlib,
            "pkgutil": pkgutil,
            "logging": tavrelin_core.logging,
            "AppConfig": tavrelin_core.AppConfig,
            "check_metadata_to_database": checker.check_metadata_to_database,
        },
        lacks=["MetaRegistryProfile"],
        kinds={"load_meta_config": "async function"},
        signatures={
            "load_meta_config": "()",
            "_scan_package_instances": "(package_name, target_class)",
            "_find_meta_config": "(result_instances, package_module, target_class)",
        },
        docs={"load_meta_config": None, "_scan_package_instances": None, "_find_meta_config": None},
        refused=[("load_meta_config", (None,), "load_meta_config() takes 0 positional arguments but 1 was given")],
    ),
    Interface(
        "tavrelin_meta.tools.scaffold_writer",
        binds=SCAFFOLD_WRITER_IMPORTS,
        members={
            "": [*SCAFFOLD_WRITER_IMPORTS, "ScaffoldWriter"],
            "ScaffoldWriter": [
                "__init__",
                "format_column",
                "render_schema",
                "render_view",
                "_save_template_config",
                "render_table",
                "_save_template",
                "_save_template_file",
                "comment_vue_file",
                "_save_package_init_file",
                "_render_template",
                "_get_template_clazz",
            ],
        },
        kinds={
            "ScaffoldWriter.__init__": "function",
            "ScaffoldWriter.format_column": "classmethod",
            "ScaffoldWriter.render_schema": "async function",
            "ScaffoldWriter.render_view": "async function",
            "ScaffoldWriter._save_template_config": "function",
            "ScaffoldWriter.render_table": "async function",
            "ScaffoldWriter._save_template": "async function",
            "ScaffoldWriter._save_template_file": "async function",
            "ScaffoldWriter.comment_vue_file": "staticmethod",
            "ScaffoldWriter._save_package_init_file": "async function",
            "ScaffoldWriter._render_template": "async function",
            "ScaffoldWriter._get_template_clazz": "staticmethod",
        },
        bases={"ScaffoldWriter": (object,)},
        docs={"ScaffoldWriter": None},
        signatures={
            "ScaffoldWriter.__init__": "(self, db: 'AsyncSession' = None)",
            "ScaffoldWriter.format_column": "(column: 'TemplateColumn') -> 'str'",
            "ScaffoldWriter.render_view": "(self, schema_name: 'str', view_name: 'str', files: 'list[str]')",
            "ScaffoldWriter._save_template": (
                "(self, file_type, result_model, schema_name, file_name, tmpl_content, "
                "meta_type: \"Literal['table', 'view']\")"
            ),
            "ScaffoldWriter._render_template": "(self, schema_model, template_name, is_view=True)",
            "ScaffoldWriter._get_template_clazz": "(database_model, is_view)",
        },
    ),
    Interface(
        "tavrelin_meta.tools.choice_lookup",
        binds={
            "AsyncSession": tavrelin_core.AsyncSession,
            "QueryRequest": tavrelin_core.QueryRequest,
            "QueryService": tavrelin_core.QueryService,
            "CoreUtil": tavrelin_core.CoreUtil,
            "MetaSchema": MetaSchema,
            "EnumField": EnumField,
            "EnumFieldResponse": EnumFieldResponse,
            "ChoiceLookupRequest": ChoiceLookupRequest,
        },
        members={"ChoiceLookup": CHOICE_LOOKUP_METHODS},
        kinds={
            **{f"ChoiceLookup.{name}": "async classmethod" for name in CHOICE_LOOKUP_METHODS[:5]},
            **{f"ChoiceLookup.{name}": "classmethod" for name in CHOICE_LOOKUP_METHODS[5:]},
        },
        bases={"ChoiceLookup": (object,)},
        docs={"ChoiceLookup": None},
        signatures={
            "ChoiceLookup.query_field": "(*, db: 'AsyncSession', schema_name, quest_request: 'ChoiceLookupRequest')",
            "ChoiceLookup.query_schema": "(*, schema_name, db: 'AsyncSession')",
            "ChoiceLookup._query_field_pid": (
                "(db: 'AsyncSession', index, key_value, quest_request: 'ChoiceLookupRequest', schema)"
            ),
        },
    ),
]

table = pytest.mark.parametrize("interface", INTERFACES, ids=str)


def test_every_module_has_a_row_here_and_in_the_readme():
    modules = extension_modules()
    assert sorted(interface.module for interface in INTERFACES) == modules
    readme = (REPO / "README.md").read_text(encoding="utf-8")
    assert sorted(re.findall(r"^\| `(tavrelin_[\w.]+)` \|", readme, re.MULTILINE)) == modules


def resolve(module, dotted: str):
    """The owner of a dotted name's last part, and that part."""
    *path, name = dotted.split(".")
    owner = module
    for part in path:
        owner = getattr(owner, part)
    return owner, name


def kind_of(module, dotted: str):
    owner, name = resolve(module, dotted)
    raw = inspect.getattr_static(owner, name)
    if isinstance(raw, type):
        return "class"
    if isinstance(raw, (classmethod, staticmethod)):
        binding = type(raw).__name__
    elif inspect.isroutine(raw) or inspect.iscoroutinefunction(raw):
        binding = "function"
    else:
        return type(raw)
    return ("async " if inspect.iscoroutinefunction(getattr(owner, name)) else "") + binding


@table
def test_module_binds_its_imports_and_its_packages_re_export_it(interface):
    module = importlib.import_module(interface.module)
    for name, value in interface.binds.items():
        assert getattr(module, name) is value, name
    for name in interface.lacks:
        assert name not in vars(module), name
    for package, names in interface.exported_by.items():
        for name in names:
            assert getattr(importlib.import_module(package), name) is getattr(module, name), f"{package}.{name}"


@table
def test_members_kinds_and_bases(interface):
    module = importlib.import_module(interface.module)
    for owner_name, expected in interface.members.items():
        owner = module if owner_name == "" else getattr(module, owner_name)
        assert [n for n in vars(owner) if not n.startswith("__") or n in expected] == expected, owner_name
    for dotted, kind in interface.kinds.items():
        assert kind_of(module, dotted) == kind, dotted
    for name, bases in interface.bases.items():
        assert getattr(module, name).__bases__ == bases, name
    for dotted, value in interface.values.items():
        assert getattr(*resolve(module, dotted)) == value, dotted


@table
def test_signatures_and_docstrings(interface):
    module = importlib.import_module(interface.module)
    for dotted, signature in interface.signatures.items():
        assert str(inspect.signature(getattr(*resolve(module, dotted)))) == signature, dotted
    for dotted, doc in interface.docs.items():
        assert getattr(*resolve(module, dotted)).__doc__ == doc, dotted


@table
def test_calls_with_extra_arguments_are_refused(interface):
    module = importlib.import_module(interface.module)
    for dotted, arguments, message in interface.refused:
        with pytest.raises(TypeError) as caught:
            getattr(*resolve(module, dotted))(*arguments)
        assert str(caught.value) == message, dotted
