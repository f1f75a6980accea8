"""Settings objects of the metadata packages."""

import asyncio
import logging as std_logging

import pytest
import sqlalchemy.orm
from sqlmodel import Field, SQLModel

from tavrelin_core import AppConfig, DatabaseEngine, MetaRegistryProfile
from tavrelin_core.meta import registry_profile as module

WARNING_PREFIX = "获取引擎信息失败: "


def make(**overrides):
    kwargs = {"engine_name": "Main", "schema_name": "shop", "router_path": "/shop", "router_tags": "shop"}
    kwargs.update(overrides)
    return MetaRegistryProfile(**kwargs)


class FakeEngine:
    """Stands in for DatabaseEngine; records every instance and every question."""

    calls = []
    answer = True

    def __init__(self):
        FakeEngine.calls.append(("new",))

    def support_schema(self, *args, **kwargs):
        FakeEngine.calls.append(("support_schema", args, kwargs))
        if isinstance(FakeEngine.answer, BaseException):
            raise FakeEngine.answer
        return FakeEngine.answer


@pytest.fixture
def engine(monkeypatch):
    FakeEngine.calls = []
    FakeEngine.answer = True
    monkeypatch.setattr(module, "DatabaseEngine", FakeEngine)
    return FakeEngine


@pytest.fixture
def warnings(caplog):
    caplog.set_level(std_logging.WARNING, logger="tavrelin")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "tavrelin"]


def test_attributes_in_order(engine):
    profile = make(auth_role="admin")
    assert list(vars(profile)) == [
        "Registry",
        "RegistryModel",
        "EngineName",
        "RouterTags",
        "RouterPath",
        "SchemaName",
        "SchemaTable",
        "SchemaForeignKey",
        "_router_list",
        "AuthRole",
    ]
    assert isinstance(profile.Registry, sqlalchemy.orm.registry)
    assert (profile.EngineName, profile.RouterPath, profile.SchemaName, profile.AuthRole) == (
        "Main",
        "/shop",
        "shop",
        "admin",
    )
    assert profile._router_list == {}
    assert make().AuthRole is None


@pytest.mark.parametrize(
    ("tags", "expected"),
    [("shop", ["shop"]), ("", None), (None, None), ([], None), (["a", "b"], [["a", "b"]]), (0, None)],
)
def test_router_tags(engine, tags, expected):
    assert make(router_tags=tags).RouterTags == expected


@pytest.mark.parametrize(
    ("answer", "schema_name", "table", "foreign"),
    [
        (True, "shop", "shop", "shop."),
        (1, "shop", "shop", "shop."),
        (True, "", "", ""),
        (False, "shop", None, ""),
        (None, "shop", None, ""),
    ],
)
def test_schema_follows_engine_support(engine, warnings, answer, schema_name, table, foreign):
    engine.answer = answer
    profile = make(schema_name=schema_name)
    assert (profile.SchemaTable, profile.SchemaForeignKey) == (table, foreign)
    # A fresh engine object per question, asked twice, by keyword.
    question = ("support_schema", (), {"name": "Main"})
    assert engine.calls == [("new",), question, ("new",), question]
    assert warnings() == []


def test_failing_engine_logs_twice_and_falls_back(engine, warnings):
    engine.answer = KeyError("no database configuration named 'Main'")
    profile = make()
    assert (profile.SchemaTable, profile.SchemaForeignKey) == (None, "")
    assert warnings() == [WARNING_PREFIX + "\"no database configuration named 'Main'\""] * 2


def test_failing_engine_construction_is_caught_too(monkeypatch, warnings):
    def broken():
        raise RuntimeError("引擎不可用")

    monkeypatch.setattr(module, "DatabaseEngine", broken)
    profile = make()
    assert (profile.SchemaTable, profile.SchemaForeignKey) == (None, "")
    assert warnings() == [WARNING_PREFIX + "引擎不可用"] * 2


def test_only_ordinary_errors_are_caught(engine):
    engine.answer = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        make()


def test_non_text_schema_with_schema_support_fails(engine):
    with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for \+: 'int' and 'str'"):
        make(schema_name=5)


def test_schema_steps_are_looked_up_on_the_object(engine):
    class Fixed(MetaRegistryProfile):
        def _get_table_schema(self):
            return "fixed"

    profile = Fixed(engine_name="Main", schema_name="shop", router_path="/s", router_tags=None)
    assert (profile.SchemaTable, profile.SchemaForeignKey) == ("fixed", "fixed.")
    assert engine.calls == []

    class NoForeign(MetaRegistryProfile):
        def _get_foreign_schema(self):
            return "-"

    assert NoForeign(engine_name="Main", schema_name="s", router_path="/", router_tags=None).SchemaForeignKey == "-"


def test_real_engine_decides_by_database(db_url):
    AppConfig.load_dict({"databases": {"Main": {"url": db_url, "pool": "null"}}})
    try:
        profile = make()
    finally:
        asyncio.run(DatabaseEngine.dispose_all())
        AppConfig.unload()
    if db_url.startswith("postgresql"):
        assert (profile.SchemaTable, profile.SchemaForeignKey) == ("shop", "shop.")
    else:
        assert (profile.SchemaTable, profile.SchemaForeignKey) == (None, "")


def test_each_object_owns_its_registry_and_model_base(engine):
    first, second = make(), make()
    assert first.Registry is not second.Registry
    assert first.RegistryModel is not second.RegistryModel
    for profile in (first, second):
        base = profile.RegistryModel
        assert base.__name__ == "_RegistryModel" and base.__bases__ == (SQLModel,)
        assert base.__module__ == "tavrelin_core.meta.registry_profile"
        assert base.metadata is profile.Registry.metadata
    assert not hasattr(module, "_RegistryModel")

    class Order(first.RegistryModel, table=True):
        id: int | None = Field(default=None, primary_key=True)

    class Invoice(second.RegistryModel, table=True):
        id: int | None = Field(default=None, primary_key=True)

    assert list(first.Registry.metadata.tables) == ["order"]
    assert list(second.Registry.metadata.tables) == ["invoice"]
    assert "order" not in SQLModel.metadata.tables


def test_router_paths(engine):
    profile = make()
    assert profile.get_router_path("/a") is None
    assert profile.remove_router_path("/a") is None
    assert profile.add_router_path("/a", "order") is None
    profile.add_router_path(router_path="/a", table_or_view_name="order_view")
    profile.add_router_path("/b", "invoice")
    assert profile.get_router_path(router_path="/a") == "order_view"
    profile.remove_router_path(router_path="/a")
    assert profile.get_router_path("/a") is None
    assert profile._router_list == {"/b": "invoice"}
    assert profile.clear_router_paths() is None
    assert profile.get_router_path("/b") is None
    assert profile._router_list == {}


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (
            lambda: MetaRegistryProfile("Main", schema_name="s", router_path="/", router_tags="t"),
            r"__init__\(\) takes 1 positional argument but 2 positional arguments \(and 3 keyword-only arguments\) were given",
        ),
        (
            lambda: MetaRegistryProfile(engine_name="Main", schema_name="s", router_path="/"),
            r"__init__\(\) missing 1 required keyword-only argument: 'router_tags'",
        ),
        (
            lambda: MetaRegistryProfile(router_tags="t"),
            r"missing 3 required keyword-only arguments: 'engine_name', 'schema_name', and 'router_path'",
        ),
    ],
)
def test_argument_errors(engine, call, message):
    with pytest.raises(TypeError, match=message):
        call()
    assert engine.calls == []
