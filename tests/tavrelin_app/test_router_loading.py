"""load_router on real packages and a real FastAPI application."""

import sys
import types

import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient

import tavrelin_auth
from tavrelin_app import router as module
from tavrelin_app.router import _set_router_tags, load_router
from tavrelin_auth import GuardedApi
from tavrelin_core.tools import ClassScanner

# Two routers: one with tags of its own (and a route that adds one), one without.
SHOP = {
    "api/items.py": """
        from tavrelin_auth import GuardedApi

        items = GuardedApi(prefix="/items", tags=["r"])

        @items.get("", auth=False)
        async def list_items():
            return ["lamp"]

        @items.get("/{item_id}", auth=False, tags=["extra"])
        async def one_item(item_id: int):
            return item_id
    """,
    "api/plain.py": """
        from tavrelin_auth import GuardedApi

        plain = GuardedApi(prefix="/plain")

        @plain.get("/ping", auth=False)
        async def ping():
            return "pong"
    """,
}


def one_router(path="/ping"):
    return {
        "api.py": f"""
        from tavrelin_auth import GuardedApi

        router = GuardedApi()

        @router.get("{path}", auth=False)
        async def ping():
            return "pong"
    """
    }


def disabled(name):
    return ("WARNING", f"router 禁用 name: {name} 如需启用，请设置 enabled: true ")


def operation_tags(app):
    """(path, tags) of every operation in the application's OpenAPI document."""
    return {
        path: operation.get("tags", []) for path, item in app.openapi()["paths"].items() for operation in item.values()
    }


class RecordingScanner(ClassScanner):
    calls = []

    @classmethod
    def find_classes_instances(cls, **kwargs):
        cls.calls.append(kwargs)
        return super().find_classes_instances(**kwargs)


@pytest.fixture
def scanner(monkeypatch):
    RecordingScanner.calls = []
    monkeypatch.setattr(module, "ClassScanner", RecordingScanner)
    return RecordingScanner


@pytest.mark.parametrize(
    ("entry_tags", "items_tags", "plain_tags", "tags_part"),
    [
        (["e"], ["e"], ["e"], " - tags: ['e']"),
        # the router's own tags, once each: the application adds no router-level tags
        (None, ["r"], [], ""),
        ([], ["r"], [], ""),
        ("web", ["web"], ["web"], " - tags: web"),
    ],
)
def test_routes_are_mounted_under_the_prefix_with_the_forced_tags(
    make_package, routers, log_lines, entry_tags, items_tags, plain_tags, tags_part
):
    shop = make_package(SHOP)
    routers([{"name": shop, "prefix": "/api", "tags": entry_tags}])
    app = FastAPI()

    assert load_router(app) is None

    assert operation_tags(app) == {
        "/api/items": items_tags,
        "/api/items/{item_id}": items_tags,
        "/api/plain/ping": plain_tags,
    }
    with TestClient(app) as client:
        assert client.get("/api/items").json() == ["lamp"]
        assert client.get("/api/plain/ping").json() == "pong"
    assert log_lines() == [("DEBUG", f"{shop} - 2 个router  - prefix: /api{tags_part}")]
    # the router keeps its own tags; each route got a list of its own
    items = sys.modules[f"{shop}.api.items"].items
    assert items.tags == ["r"]
    assert items.routes[0].tags is not items.routes[1].tags


def test_first_enabled_entry_of_a_name_wins_and_core_is_skipped(make_package, routers, scanner, log_lines):
    a = make_package(one_router())
    routers(
        [
            {"name": a, "prefix": "/a", "tags": ["x"]},
            {"name": "tavrelin_core", "enabled": True},
            {"name": "b", "enabled": False},
            {"name": a, "prefix": "/other", "tags": ["y"]},
            {"name": "tavrelin_core", "enabled": False},
        ]
    )
    app = FastAPI()

    load_router(app)

    assert scanner.calls == [{"package_name": a, "base_class": GuardedApi, "predicate": None}]
    assert operation_tags(app) == {"/a/ping": ["x"]}
    assert log_lines() == [
        disabled("b"),
        disabled("tavrelin_core"),
        ("DEBUG", f"{a} - 1 个router  - prefix: /a - tags: ['x']"),
    ]


def test_enabled_auth_entries_lose_their_prefix(routers, log_lines):
    entries = routers(
        [
            {"name": "tavrelin_auth", "prefix": "/auth"},
            {"name": "tavrelin_auth", "prefix": "/again"},
            {"name": "tavrelin_auth", "prefix": "/keep", "enabled": False},
        ]
    )

    load_router(FastAPI())

    assert [entry.prefix for entry in entries] == ["", "", "/keep"]
    assert log_lines() == [disabled("tavrelin_auth"), ("DEBUG", "tavrelin_auth - 0 个router ")]


def test_names_are_padded_to_the_longest_kept_name_in_characters(make_package, routers, log_lines):
    shop = make_package({**one_router("/one"), "more.py": one_router("/two")["api.py"]}, name="shop")
    billing = make_package(one_router(), name="billing")
    goods = make_package(one_router(), name="商品")
    routers(
        [
            {"name": shop, "prefix": "/api", "tags": ["x"]},
            {"name": billing},
            {"name": goods, "prefix": None},
            {"name": "a_much_longer_disabled_name", "enabled": False},
        ]
    )

    load_router(FastAPI())

    assert log_lines() == [
        disabled("a_much_longer_disabled_name"),
        ("DEBUG", "shop    - 2 个router  - prefix: /api - tags: ['x']"),
        ("DEBUG", "billing - 1 个router "),
        ("DEBUG", "商品      - 1 个router "),
    ]


def test_only_disabled_or_core_entries_include_nothing(routers, log_lines):
    routers([{"name": "tavrelin_core"}, {"name": "gone", "enabled": False}])
    app = FastAPI()
    before = list(app.routes)

    load_router(app)

    assert app.routes == before
    assert log_lines() == [disabled("gone")]


def test_guarded_api_is_imported_at_each_call(make_package, routers, monkeypatch, scanner):
    class Narrower(GuardedApi):
        pass

    source = one_router()["api.py"].replace("from tavrelin_auth import", "from tavrelin_auth.auth.guarded_api import")
    a = make_package({"api.py": source})
    routers([{"name": a}])
    monkeypatch.setattr(tavrelin_auth, "GuardedApi", Narrower)
    app = FastAPI()

    load_router(app)

    assert scanner.calls[0]["base_class"] is Narrower
    assert operation_tags(app) == {}  # the package's router is a plain GuardedApi

    # Even when nothing is to be included, the import happens and its failure reaches the caller.
    routers([{"name": "gone", "enabled": False}])
    monkeypatch.setitem(sys.modules, "tavrelin_auth", types.ModuleType("tavrelin_auth"))
    with pytest.raises(ImportError, match=r"cannot import name 'GuardedApi' from 'tavrelin_auth'"):
        load_router(app)


def test_a_failing_package_stops_the_load_after_the_earlier_ones(make_package, routers, monkeypatch, log_lines):
    first, second = make_package(one_router()), make_package(one_router())

    class NoneForSecond(ClassScanner):
        @classmethod
        def find_classes_instances(cls, **kwargs):
            return None if kwargs["package_name"] == second else super().find_classes_instances(**kwargs)

    monkeypatch.setattr(module, "ClassScanner", NoneForSecond)
    routers([{"name": first, "prefix": "/first"}, {"name": second, "prefix": "/second"}])
    app = FastAPI()

    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'values'"):
        load_router(app)

    assert operation_tags(app) == {"/first/ping": []}
    width = max(len(first), len(second))
    assert log_lines() == [("DEBUG", f"{first.ljust(width)} - 1 个router  - prefix: /first")]


def test_tags_without_a_length_fail_with_the_type_error(make_package, routers):
    routers([{"name": make_package(one_router()), "tags": 5}])
    with pytest.raises(TypeError, match="object of type 'int' has no len()"):
        load_router(FastAPI())


class Route:
    def __init__(self, tags):
        self.tags = tags


class ListOfTags(list):
    pass


@pytest.mark.parametrize(
    ("new_tags", "expected"),
    [
        (["a", "b"], ["a", "b"]),
        (ListOfTags(["a"]), ["a"]),
        ([], []),
        ("web", ["web"]),
        (("a", "b"), [("a", "b")]),
        (None, [None]),
    ],
)
def test_set_router_tags_gives_each_route_a_list_of_its_own(new_tags, expected):
    first, second, untagged = Route(["old"]), Route(None), types.SimpleNamespace(path="/x")
    router = types.SimpleNamespace(routes=[first, untagged, second])

    assert _set_router_tags(router, new_tags=new_tags) is None

    assert first.tags == second.tags == expected
    assert type(first.tags) is list and first.tags is not second.tags and first.tags is not new_tags
    assert vars(untagged) == {"path": "/x"}


class ReadRecordingEntry:
    """A configuration entry that notes which of its attributes are read, in order."""

    def __init__(self, reads, **values):
        object.__setattr__(self, "_reads", reads)
        object.__setattr__(self, "_values", values)

    def __getattr__(self, name):
        self._reads.append(name)
        return self._values[name]


def test_a_disabled_entry_is_asked_whether_it_is_enabled_before_its_name(monkeypatch, log_lines):
    reads = []
    entry = ReadRecordingEntry(reads, name="off", enabled=False, prefix="/p", tags=None)
    monkeypatch.setattr(module, "AppConfig", types.SimpleNamespace(routers=[entry]))

    load_router(FastAPI())

    assert reads == ["enabled", "name"]
    assert log_lines() == [disabled("off")]
