"""Registering routes through GuardedApi: checks, data rules, summaries, default permission rules."""

import inspect

import pytest
from fastapi import APIRouter, Depends, FastAPI

from tavrelin_auth.auth.guarded_api import GuardedApi
from tavrelin_auth.services.auth_service import AuthService
from tavrelin_core import MetaRegistryProfile


@pytest.fixture(autouse=True)
def fresh_permission_rules(monkeypatch):
    monkeypatch.setattr(GuardedApi, "permission_rules", {})


def own_dependencies(route):
    """Names of the router's own dependencies of a route, in order."""
    return [getattr(d.dependency, "__name__", d.dependency) for d in route.dependencies]


def rules(router):
    return [(r.method, r.pattern.pattern, r.data_role, r.data_obj, r.data_act) for r in router.data_rules]


async def handler():
    return None


def test_a_real_router_whose_checks_fastapi_awaits():
    router = GuardedApi()
    assert issubclass(GuardedApi, APIRouter) and isinstance(router, APIRouter)
    assert GuardedApi.__mro__[1] is APIRouter
    for name in ("_get_current_user", "_role_checker", "_permission_checker"):
        assert inspect.iscoroutinefunction(getattr(router, name))
        assert inspect.ismethod(getattr(router, name))
    assert inspect.isasyncgenfunction(router.get_async_session)

    checker = inspect.signature(router._role_checker).parameters
    assert list(checker) == ["request", "permission_service", "user"]
    assert checker["request"].annotation == "Request"
    # one marker per outside dependency, shared by every check of every router
    assert checker["user"].default.dependency is AuthService.get_current_user
    assert checker["permission_service"].default.dependency is AuthService.get_permission
    assert checker["user"].default is inspect.signature(GuardedApi()._permission_checker).parameters["user"].default
    assert inspect.signature(router._get_current_user).parameters["user"].default is checker["user"].default


def test_construction_arguments():
    router = GuardedApi("admin", "editor", "items", "read", "Main", None, prefix="/api", tags=["x"])
    assert (router.default_role, router.auth_role, router.auth_obj, router.auth_act) == (
        "admin",
        "editor",
        "items",
        "read",
    )
    assert (router.db_config, router.prefix, router.tags, router.data_rules) == ("Main", "/api", ["x"], [])
    assert GuardedApi().data_rules is not GuardedApi().data_rules

    with pytest.raises(TypeError, match=r"argument 'auth_obj' must be str or None, not int"):
        GuardedApi(auth_obj=1, auth_act=2)
    with pytest.raises(TypeError, match=r"argument 'db_config_name' must be str or None, not bool"):
        GuardedApi(db_config_name=True)
    # positional arguments after the six of its own go to the base router (keyword-only there)
    with pytest.raises(TypeError, match=r"^APIRouter\.__init__\(\) takes 1 positional argument"):
        GuardedApi(None, None, None, None, None, None, "/base")


@pytest.mark.parametrize(
    "path, tags, engine, expected_prefix, expected_tags, expected_db",
    [
        ("shop", "shop", "Shop", "/shop", ["shop"], "Shop"),
        ("/shop", ["a", "b"], "Shop", "/shop", [["a", "b"]], "Shop"),
        ("", None, "", "/base", ["own"], "Given"),
    ],
)
def test_settings_applied_from_a_profile(path, tags, engine, expected_prefix, expected_tags, expected_db):
    settings = MetaRegistryProfile(engine_name=engine, schema_name="s", router_path=path, router_tags=tags)
    router = GuardedApi(db_config_name="Given", mete_config=settings, prefix="/base", tags=["own"])
    assert (router.prefix, router.tags, router.db_config) == (expected_prefix, expected_tags, expected_db)


def test_role_object_and_action_in_force_carry_over_to_later_routes():
    router = GuardedApi(default_role="admin", auth_obj="items")
    router.get("/a")(handler)  # object but no action yet: user dependency only
    router.get("/b", auth_act="read")(handler)
    router.get("/c", auth_role="editor")(handler)
    router.post("/d", auth_obj="orders", auth_act="create", summary="Add")(handler)
    router.get("/e", auth_role="", auth_obj="", auth_act="")(handler)  # empty names change nothing

    a, b, c, d, e = router.routes
    assert own_dependencies(a) == ["_get_current_user"]
    assert own_dependencies(b) == ["_get_current_user", "_permission_checker"]
    assert (
        own_dependencies(c)
        == own_dependencies(d)
        == own_dependencies(e)
        == ["_get_current_user", "_role_checker", "_permission_checker"]
    )
    assert (a.summary, b.summary, c.summary) == (None, None, "（必须拥有 editor 角色）")
    assert d.summary == "Add（必须拥有 editor 角色）"
    assert rules(router) == [
        ("GET", r"/b\Z", None, "items", "read"),
        ("GET", r"/c\Z", "editor", "items", "read"),
        ("GET", r"/c\Z", "editor", "items", "read"),
        ("POST", r"/d\Z", "editor", "orders", "create"),
        ("POST", r"/d\Z", "editor", "orders", "create"),
        ("GET", r"/e\Z", "editor", "orders", "create"),
        ("GET", r"/e\Z", "editor", "orders", "create"),
    ]
    assert GuardedApi.permission_rules == {"admin": {"items": ["read"], "orders": ["create"]}}


def test_constructor_role_and_callers_dependencies_come_first():
    def own():
        return None

    given = [Depends(own)]
    router = GuardedApi(auth_role="viewer", auth_obj="items", auth_act="read", prefix="/api")
    router.get("/items/{item_id}", dependencies=given, summary="")(handler)
    (route,) = router.routes
    assert own_dependencies(route) == ["own", "_get_current_user", "_role_checker", "_permission_checker"]
    assert [d.dependency for d in route.dependencies[1:]] == [
        router._get_current_user,
        router._role_checker,
        router._permission_checker,
    ]
    assert given == [Depends(own)] and len(given) == 1  # the caller's list is copied
    assert route.summary == "（必须拥有 viewer 角色）"
    assert rules(router) == [("GET", r"/api/items/[^/]+\Z", "viewer", "items", "read")] * 2
    assert GuardedApi.permission_rules == {}  # no default role


def test_auth_off_attaches_nothing_but_still_changes_what_is_in_force():
    router = GuardedApi(default_role="admin")
    decorator = router.api_route(
        "/open", auth=False, auth_role="r", auth_obj="o", auth_act="a", methods=["GET"], summary="S"
    )
    decorator(handler)
    (route,) = router.routes
    assert route.dependencies == [] and route.summary == "S"
    assert (router.data_rules, GuardedApi.permission_rules) == ([], {})
    assert (router.auth_role, router.auth_obj, router.auth_act) == ("r", "o", "a")


def test_rules_are_recorded_before_the_decorator_is_applied_and_shared_across_routers():
    class Sub(GuardedApi):
        pass

    one = GuardedApi(default_role="admin", auth_obj="items", auth_act="read")
    two = Sub(default_role="admin", auth_obj="items")
    one.get("/x")
    two.get("/y", auth_act="read")
    two.get("/z", auth_act="write")
    assert len(one.data_rules) == 1 and len(two.data_rules) == 2 and one.routes == []
    assert GuardedApi.permission_rules == {"admin": {"items": ["read", "write"]}}
    assert "permission_rules" not in vars(Sub)


def test_api_route_methods_as_given_and_verbs_refuse_their_own_methods():
    router = GuardedApi(auth_obj="items", auth_act="read")
    router.api_route("/several", methods=["post", "GET"])(handler)
    assert rules(router) == [("post", r"/several\Z", None, "items", "read")]

    with pytest.raises(
        TypeError,
        match=r"^tavrelin_auth\.auth\.guarded_api\.GuardedApi\.api_route\(\) got "
        r"multiple values for keyword argument 'methods'$",
    ):
        router.get("/twice", methods=["GET"], auth_role="changed")
    assert router.auth_role is None and len(router.data_rules) == 1


@pytest.mark.parametrize(
    "methods, recorded, served",
    [
        (None, "GET", {"GET"}),
        ({"GET"}, "GET", {"GET"}),
        ({"POST", "GET", "DELETE"}, "DELETE", {"DELETE", "GET", "POST"}),  # a set: its first in sorted order
        (frozenset({"PUT", "PATCH"}), "PATCH", {"PATCH", "PUT"}),
        (("PUT", "GET"), "PUT", {"GET", "PUT"}),
        (iter(["PATCH", "GET"]), "PATCH", {"GET", "PATCH"}),  # read once, for the rule and the route alike
        (["get"], "get", {"GET"}),
    ],
)
def test_any_methods_that_fastapi_takes_register_a_checked_route(methods, recorded, served):
    router = GuardedApi(auth_role="admin")
    keywords = {} if methods is None else {"methods": methods}
    router.api_route("/x", **keywords)(handler)
    router.api_route("/y", methods=None)(handler)
    (route, _) = router.routes
    assert route.methods == served
    assert [r.method for r in router.data_rules] == [recorded, "GET"]


@pytest.mark.parametrize(
    "keywords, error", [({"methods": []}, IndexError), ({"methods": set()}, IndexError), ({"methods": 3}, TypeError)]
)
def test_a_check_without_a_method_fails_before_reaching_the_base_router(keywords, error):
    router = GuardedApi(default_role="admin", auth_obj="items", auth_act="read")
    with pytest.raises(error):
        router.api_route("/x", auth_role="editor", **keywords)
    assert router.auth_role == "editor"  # already taken before the failure
    assert (router.data_rules, router.routes, GuardedApi.permission_rules) == ([], [], {})


def test_dependencies_none_is_no_dependencies_and_fastapi_helpers_register():
    router = GuardedApi(auth_obj="items", auth_act="read")
    router.api_route("/none", methods=["GET"], dependencies=None)(handler)
    router.head("/head")(handler)
    router.options("/options")(handler)
    router.trace("/trace")(handler)
    assert [own_dependencies(r) for r in router.routes] == [["_get_current_user", "_permission_checker"]] * 4
    assert [r[0] for r in rules(router)] == ["GET", "HEAD", "OPTIONS", "TRACE"]
    with pytest.raises(TypeError):
        router.api_route("/bad", methods=["GET"], dependencies=3)


def test_argument_types_are_checked_before_anything_changes():
    router = GuardedApi()
    with pytest.raises(TypeError, match=r"GuardedApi\.get\(\) argument 'auth_act' must be str or None, not int"):
        router.get("/x", auth_role="r", auth_act=1)
    with pytest.raises(TypeError, match=r"GuardedApi\.api_route\(\) argument 'path' must be str, not bytes"):
        router.api_route(b"/x")
    with pytest.raises(TypeError, match=r"GuardedApi\.add_auth_data_rule\(\) argument 'path' must be str, not int"):
        router.add_auth_data_rule(1, methods=["GET"])
    assert router.auth_role is None and router.data_rules == []


def test_add_auth_data_rule_uses_the_routers_current_values():
    router = GuardedApi(default_role="admin", auth_role="r", auth_obj="o", auth_act="a", prefix="/p")
    assert router.add_auth_data_rule("/q/{name:path}", methods=("DELETE",)) is None
    assert rules(router) == [("DELETE", r"/p/q/.+\Z", "r", "o", "a")]
    assert GuardedApi.permission_rules == {"admin": {"o": ["a"]}}


def test_openapi_shows_the_role_suffix():
    router = GuardedApi(auth_role="admin")
    router.get("/items", summary="List")(handler)
    app = FastAPI()
    app.include_router(router)
    assert app.openapi()["paths"]["/items"]["get"]["summary"] == "List（必须拥有 admin 角色）"
