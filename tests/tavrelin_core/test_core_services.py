import importlib
import logging as std_logging
from pathlib import Path
from types import SimpleNamespace

import pytest

import tavrelin_core
import tavrelin_meta
from tavrelin_core import AppConfig, CoreUtil
from tavrelin_core.config.app_config import RouterEntry

CONFIG_TOML = """\
[[routers]]
name = "tavrelin_auth"
enabled = true
prefix = "/auth"
tags = ["auth"]
check_database = true

[[routers]]
name = "shop"
enabled = false
tags = "shop"

[auth]
rebuild_auth_rule = false

[auth.tenant]
enabled = true

[databases.Auth]
url = "sqlite+aiosqlite:///auth.db"
"""


@pytest.fixture
def config_file(tmp_path, monkeypatch):
    """A configuration file named by TAVRELIN_CONFIG; AppConfig is forgotten afterwards."""
    path = tmp_path / "app.toml"
    path.write_text(CONFIG_TOML, encoding="utf-8")
    monkeypatch.setenv("TAVRELIN_CONFIG", str(path))
    AppConfig.unload()
    yield path
    AppConfig.unload()


@pytest.mark.parametrize(
    ("module", "name"),
    [
        ("tavrelin_core.config.app_config", "AppConfig"),
        ("tavrelin_core.logger.logging_", "logging"),
        ("tavrelin_core.util.core_util", "CoreUtil"),
    ],
)
def test_package_top_level_exports_the_module_objects(module, name):
    assert getattr(tavrelin_core, name) is getattr(importlib.import_module(module), name)


def test_config_is_read_lazily_from_the_named_file(config_file):
    assert AppConfig.auth.tenant.enabled is True
    assert AppConfig.auth.rebuild_auth_rule is False
    assert AppConfig.databases.Auth.url == "sqlite+aiosqlite:///auth.db"
    auth, shop = AppConfig.routers
    assert (auth.name, auth.enabled, auth.prefix, auth.tags, auth.check_database) == (
        "tavrelin_auth",
        True,
        "/auth",
        ["auth"],
        True,
    )
    # Keys left out of an entry take the entry defaults.
    assert (shop.name, shop.enabled, shop.prefix, shop.tags, shop.check_database) == (
        "shop",
        False,
        "",
        "shop",
        False,
    )


def test_default_file_is_app_toml_in_the_config_directory(tmp_path, monkeypatch):
    (tmp_path / "config").mkdir()
    (tmp_path / "config" / "app.toml").write_text(
        "[auth]\nrebuild_auth_rule = false\n[auth.tenant]\nenabled = false\n", encoding="utf-8"
    )
    monkeypatch.delenv("TAVRELIN_CONFIG", raising=False)
    monkeypatch.delenv("TAVRELIN_CONFIG_DIR", raising=False)
    monkeypatch.delenv("TAVRELIN_ROOT", raising=False)
    monkeypatch.chdir(tmp_path)
    AppConfig.unload()
    try:
        assert AppConfig.auth.tenant.enabled is False
    finally:
        AppConfig.unload()


def test_router_entries_are_the_same_objects_on_every_read(config_file):
    first = AppConfig.routers
    first[0].prefix = ""
    assert AppConfig.routers is first
    assert [entry.prefix for entry in AppConfig.routers] == ["", ""]


@pytest.mark.parametrize("chain", ["missing", "auth.missing", "auth.tenant.missing", "databases.Other"])
def test_missing_key_raises_attribute_error(config_file, chain):
    value = AppConfig
    *parents, last = chain.split(".")
    for name in parents:
        value = getattr(value, name)
    with pytest.raises(AttributeError, match=chain):
        getattr(value, last)


def test_load_dict_replaces_the_whole_configuration(config_file):
    assert AppConfig.auth.rebuild_auth_rule is False
    AppConfig.load_dict({"auth": {"tenant": {"enabled": 0}}, "routers": [{"name": "x", "prefix": "/x"}]})
    assert AppConfig.auth.tenant.enabled == 0
    assert not hasattr(AppConfig.auth, "rebuild_auth_rule")
    [entry] = AppConfig.routers
    assert isinstance(entry, RouterEntry)
    assert (entry.name, entry.prefix) == ("x", "/x")


def test_missing_config_file_names_the_file(tmp_path, monkeypatch):
    monkeypatch.setenv("TAVRELIN_CONFIG", str(tmp_path / "absent.toml"))
    AppConfig.unload()
    try:
        with pytest.raises(FileNotFoundError, match="absent.toml"):
            AppConfig.auth  # noqa: B018 (reading it loads the file)
    finally:
        AppConfig.unload()


def test_paths_follow_the_environment(tmp_path, monkeypatch):
    monkeypatch.delenv("TAVRELIN_CONFIG_DIR", raising=False)
    monkeypatch.setenv("TAVRELIN_ROOT", str(tmp_path))
    assert CoreUtil.get_root_path() == tmp_path
    assert CoreUtil.get_config_path() == tmp_path / "config"
    assert CoreUtil.get_path("static") == tmp_path / "static"
    assert str(CoreUtil.get_config_path() / "casbin/model.conf") == f"{tmp_path}/config/casbin/model.conf"
    monkeypatch.setenv("TAVRELIN_CONFIG_DIR", str(tmp_path / "etc"))
    assert CoreUtil.get_config_path() == tmp_path / "etc"
    monkeypatch.delenv("TAVRELIN_ROOT")
    monkeypatch.chdir(tmp_path / "..")
    assert CoreUtil.get_root_path() == tmp_path.parent


def test_templates_are_the_shipped_ones_unless_configured(tmp_path, monkeypatch):
    monkeypatch.setenv("TAVRELIN_ROOT", str(tmp_path))
    monkeypatch.delenv("TAVRELIN_TEMPLATES", raising=False)
    shipped = CoreUtil.get_path("templates")
    assert shipped == Path(tavrelin_meta.__file__).parent / "templates"
    assert sorted(path.name for path in shipped.iterdir()) == [
        "model_config.txt",
        "package_init.txt",
        "table_entity.txt",
        "table_vue.txt",
        "view_entity.txt",
        "view_vue.txt",
    ]
    monkeypatch.setenv("TAVRELIN_TEMPLATES", "own/templates")
    assert CoreUtil.get_path("templates") == Path.cwd() / "own/templates"


def test_remove_node_attr_prunes_every_level_of_a_tree():
    leaf = SimpleNamespace(label="c", tag="x", children=None)
    nodes = [
        {"label": "a", "tag": 1, "children": [{"label": "a1", "tag": 2, "children": []}]},
        {"label": "b", "children": [SimpleNamespace(label="b1", tag=3, children=[leaf])]},
    ]
    result = CoreUtil.remove_node_attr(nodes=nodes, children_node_name="children", remove_attrs=["tag"])
    assert result is nodes
    assert nodes[0] == {"label": "a", "children": [{"label": "a1", "children": []}]}
    assert nodes[1]["label"] == "b"
    inner = nodes[1]["children"][0]
    assert vars(inner) == {"label": "b1", "children": [leaf]}
    assert vars(leaf) == {"label": "c", "children": None}


def test_logger_methods_reach_the_standard_logger(caplog):
    log = tavrelin_core.logging
    with caplog.at_level(std_logging.DEBUG, logger="tavrelin"):
        log.debug("调试 %s")
        log.warning("警告")
        log.error("错误")
        log.debug_line()
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("tavrelin", std_logging.DEBUG, "调试 %s"),
        ("tavrelin", std_logging.WARNING, "警告"),
        ("tavrelin", std_logging.ERROR, "错误"),
        ("tavrelin", std_logging.DEBUG, "-" * 80),
    ]
    # Records point at the caller, not at the wrapper.
    assert {r.filename for r in caplog.records} == {"test_core_services.py"}
