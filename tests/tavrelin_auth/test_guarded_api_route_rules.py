"""A check judges a request by the rule of the route that FastAPI matched for it, never by the
rule of another route, whatever its path or pattern. Real FastAPI, real casbin, on SQLite and
PostgreSQL (the look-up function itself needs no database)."""

import asyncio
import re
from types import SimpleNamespace

import pytest
from fastapi import APIRouter, Depends, FastAPI, Request
from fastapi.responses import JSONResponse
from fastapi.testclient import TestClient

from support.auth_db import seed
from tavrelin_auth.auth import guarded_api as module
from tavrelin_auth.auth.auth_data_rule import AuthDataRule
from tavrelin_auth.auth.guarded_api import GuardedApi, get_data_rule_from_request
from tavrelin_core.exception.fault_types import TavrelinException

NO_RULE = "无权访问: 没有与请求匹配的权限规则"
NEEDS_ADMIN = "无权访问: 必须拥有 admin 角色"
OK = {"ok": True}
FROM_ADMIN_ONLY = {"handler": "admin_only"}

# token, name (the user's name and username alike), role
USERS = [("tok-vic", "vic", "viewer"), ("tok-ada", "ada", "admin")]


@pytest.fixture(autouse=True)
def fresh_permission_rules(monkeypatch):
    monkeypatch.setattr(GuardedApi, "permission_rules", {})


@pytest.fixture
def seeded(auth_db):
    asyncio.run(
        seed(
            users=[(token, name, name) for token, name, _ in USERS],
            roles=[(name, role) for _, name, role in USERS],
            policies=[("viewer", "docs", "read"), ("admin", "docs", "reveal")],
        )
    )


async def ok():
    return OK


def roles_by_path(router):
    """A viewer route whose pattern is found at the end of the admin route's paths."""
    router.get("/{doc_id}", auth_role="viewer")(ok)
    router.get("/{doc_id}/secret", auth_role="admin")(ok)


def files_below_admin(router):
    router.get("/files/{name}", auth_role="viewer")(ok)
    router.get("/admin/files/{name}", auth_role="admin")(ok)


async def admin_only():
    return FROM_ADMIN_ONLY


def admin_route_of_several_methods_then_viewer_route(router):
    router.api_route("/{item_id}", methods=["DELETE", "GET"], auth_role="admin")(admin_only)
    router.get("/{slug}", auth_role="viewer")(ok)


def admin_route_in_lower_case_then_viewer_route(router):
    router.api_route("/{item_id}", methods=["get"], auth_role="admin")(admin_only)  # FastAPI takes lower case
    router.get("/{slug}", auth_role="viewer")(ok)


def literal_viewer_route_then_admin_route(router):
    router.get("/{public-page}", auth_role="viewer")(ok)  # Starlette: no parameter, literal text
    router.get("/{item_id}", auth_role="admin")(admin_only)


@pytest.mark.parametrize(
    "layout",
    [
        admin_route_of_several_methods_then_viewer_route,
        admin_route_in_lower_case_then_viewer_route,
        literal_viewer_route_then_admin_route,
    ],
)
@pytest.mark.parametrize(
    "token, status, body", [("tok-vic", 403, {"message": NEEDS_ADMIN}), ("tok-ada", 200, FROM_ADMIN_ONLY)]
)
def test_a_route_is_never_judged_by_the_rule_of_another_route_with_the_same_pattern(
    seeded, layout, token, status, body
):
    with TestClient(app_with(layout, prefixes=("/docs",))) as client:
        response = client.get("/docs/42", headers={"Authorization": f"Bearer {token}"})
    assert (response.status_code, response.json()) == (status, body)


def test_a_router_included_below_another_judges_by_its_own_rules(seeded):
    app = app_with(
        admin_route_of_several_methods_then_viewer_route, prefixes=("/docs",), below=APIRouter(prefix="/outer")
    )
    with TestClient(app) as client:
        answers = [
            client.get("/app/outer/docs/42", headers={"Authorization": f"Bearer {token}"}).status_code
            for token in ["tok-vic", "tok-ada"]
        ]
    assert answers == [403, 200]


class OpaquePattern:
    """A pattern that only searches: a new object per conversion, equal to no other."""

    def __init__(self, path):
        self._pattern = re.compile(AuthDataRule.convert_path_to_regex(path).pattern)

    def search(self, path):
        return self._pattern.search(path)


class HostRule(AuthDataRule):
    conversions = 0

    @staticmethod
    def convert_path_to_regex(path):
        HostRule.conversions += 1
        return OpaquePattern(path)


def test_a_host_pattern_without_equality_still_finds_each_routes_rule(seeded, monkeypatch):
    monkeypatch.setattr(module, "AuthDataRule", HostRule)
    app = app_with(roles_by_path)
    registered = HostRule.conversions
    with TestClient(app) as client:
        answers = [
            client.get(path, headers={"Authorization": f"Bearer {token}"}).status_code
            for path, token in [("/b/1/secret", "tok-ada"), ("/b/1/secret", "tok-vic"), ("/b/1", "tok-vic")]
        ]
    assert answers == [200, 403, 200]
    assert HostRule.conversions == registered  # patterns are made when routes register, not per request


def with_checks_of_their_own(router):
    """Routes whose checks the host attaches itself, with rules recorded by direct calls."""
    router.get("/{doc_id}", auth_role="viewer")(ok)
    router.auth_role = "admin"
    router.add_auth_data_rule("/{doc_id}/secret", methods=["get"])
    checks = [Depends(router._get_current_user), Depends(router._role_checker)]
    router.add_api_route("/{doc_id}/secret", ok, dependencies=checks)
    router.add_api_route("/{doc_id}/other", ok, dependencies=checks)


@pytest.mark.parametrize(
    "path, token, status, body",
    [
        # a directly recorded rule is found by its pattern, its method in any case
        ("/b/1/secret", "tok-ada", 200, OK),
        ("/b/1/secret", "tok-vic", 403, {"message": NEEDS_ADMIN}),
        # the viewer route's rule, though its pattern is found in the path, belongs to that route only
        ("/b/1/other", "tok-vic", 403, {"message": NO_RULE}),
        ("/b/1", "tok-vic", 200, OK),
    ],
)
def test_rules_of_no_route_are_searched_by_pattern(seeded, path, token, status, body):
    with TestClient(app_with(with_checks_of_their_own)) as client:
        response = client.get(path, headers={"Authorization": f"Bearer {token}"})
    assert (response.status_code, response.json()) == (status, body)


def one_route_several_methods(router):
    router.post("/{doc_id}", auth_role="viewer")(ok)
    router.api_route("/{doc_id}/secret", methods=["GET", "POST"], auth_role="admin")(ok)


def one_endpoint_two_paths(router):
    async def show(doc_id: int):
        return OK

    router.get("/{doc_id}", auth_role="viewer")(show)
    router.get("/{doc_id}/secret", auth_role="admin")(show)


def admin_route_repeating_the_viewer_routes_checks(router):
    router.get("/{doc_id}", auth_role="viewer")(ok)
    (viewer_route,) = router.routes
    router.get("/{doc_id}/secret", auth_role="admin", dependencies=viewer_route.dependencies)(ok)


def typed_and_plain_parameter(router):
    """Two paths that differ only in a parameter's type: FastAPI serves "/abc" by the second."""
    router.get("/{doc_id:int}", auth_role="viewer")(ok)
    router.get("/{name}", auth_role="admin")(ok)


def permissions_by_path(router):
    router.get("/{doc_id}", auth_obj="docs", auth_act="read")(ok)
    router.get("/{doc_id}/secret", auth_act="reveal")(ok)


def app_with(layout, prefixes=("/b",), below=None):
    """An app with the layout's router included under each prefix, inside `below` when given."""

    async def render_error(request, exc: TavrelinException):
        return JSONResponse(status_code=exc.code, content={"message": exc.message})

    router = GuardedApi()  # no prefix of its own: mounted under the entry's prefix, as load_router does
    layout(router)
    app = FastAPI()
    app.add_exception_handler(TavrelinException, render_error)
    for prefix in prefixes:
        (below or app).include_router(router, prefix=prefix)
    if below is not None:
        app.include_router(below, prefix="/app")
    return app


@pytest.mark.parametrize(
    "layout, method, path, token, status, body",
    [
        (roles_by_path, "GET", "/b/1/secret", "tok-vic", 403, {"message": NEEDS_ADMIN}),
        (roles_by_path, "GET", "/b/1/secret", "tok-ada", 200, OK),
        (roles_by_path, "GET", "/b/1", "tok-vic", 200, OK),
        (files_below_admin, "GET", "/b/admin/files/x", "tok-vic", 403, {"message": NEEDS_ADMIN}),
        (files_below_admin, "GET", "/b/admin/files/x", "tok-ada", 200, OK),
        (files_below_admin, "GET", "/b/files/x", "tok-vic", 200, OK),
        # the admin route's rule, recorded for GET, judges each of its methods
        (one_route_several_methods, "POST", "/b/1/secret", "tok-vic", 403, {"message": NEEDS_ADMIN}),
        (one_route_several_methods, "POST", "/b/1/secret", "tok-ada", 200, OK),
        (one_route_several_methods, "GET", "/b/1/secret", "tok-vic", 403, {"message": NEEDS_ADMIN}),
        (one_route_several_methods, "GET", "/b/1/secret", "tok-ada", 200, OK),
        (one_route_several_methods, "POST", "/b/1", "tok-vic", 200, OK),
        (one_endpoint_two_paths, "GET", "/b/1/secret", "tok-vic", 403, {"message": NEEDS_ADMIN}),
        (one_endpoint_two_paths, "GET", "/b/1/secret", "tok-ada", 200, OK),
        (one_endpoint_two_paths, "GET", "/b/1", "tok-vic", 200, OK),
        # the caller's dependencies come first: the route's own checks still find its own rule
        (
            admin_route_repeating_the_viewer_routes_checks,
            "GET",
            "/b/1/secret",
            "tok-vic",
            403,
            {"message": NEEDS_ADMIN},
        ),
        (admin_route_repeating_the_viewer_routes_checks, "GET", "/b/1/secret", "tok-ada", 200, OK),
        (typed_and_plain_parameter, "GET", "/b/abc", "tok-vic", 403, {"message": NEEDS_ADMIN}),
        (typed_and_plain_parameter, "GET", "/b/abc", "tok-ada", 200, OK),
        (typed_and_plain_parameter, "GET", "/b/7", "tok-vic", 200, OK),
        (permissions_by_path, "GET", "/b/1/secret", "tok-vic", 403, {"message": "无权访问: 没有 docs 的 reveal 权限"}),
        (permissions_by_path, "GET", "/b/1/secret", "tok-ada", 200, OK),
        (permissions_by_path, "GET", "/b/1", "tok-vic", 200, OK),
    ],
)
def test_each_request_is_judged_by_its_own_routes_rule(seeded, layout, method, path, token, status, body):
    with TestClient(app_with(layout)) as client:
        response = client.request(method, path, headers={"Authorization": f"Bearer {token}"})
    assert (response.status_code, response.json()) == (status, body)


def test_a_router_included_twice_judges_both_mounts_alike(seeded):
    with TestClient(app_with(roles_by_path, prefixes=("/a", "/b/c"))) as client:
        answers = {
            (path, token): client.get(path, headers={"Authorization": f"Bearer {token}"}).status_code
            for path in ["/a/1/secret", "/b/c/1/secret", "/a/1", "/b/c/1"]
            for token in ["tok-vic", "tok-ada"]
        }
    assert answers == {
        ("/a/1/secret", "tok-vic"): 403,
        ("/a/1/secret", "tok-ada"): 200,
        ("/b/c/1/secret", "tok-vic"): 403,
        ("/b/c/1/secret", "tok-ada"): 200,
        ("/a/1", "tok-vic"): 200,
        ("/a/1", "tok-ada"): 403,
        ("/b/c/1", "tok-vic"): 200,
        ("/b/c/1", "tok-ada"): 403,
    }


def test_look_up_by_matched_route_or_else_by_search():
    router = GuardedApi()
    roles_by_path(router)
    plain, secret = router.routes
    scope = {"type": "http", "method": "GET", "path": "/b/1/secret", "query_string": b"", "headers": []}

    def found(route):
        request = Request({**scope, "route": route} if route is not None else scope)
        return get_data_rule_from_request(request=request, data_rules=router.data_rules)

    assert found(secret) is router.data_rules[1]
    assert found(plain) is router.data_rules[0]  # the route's own rule, whatever the path
    assert found(SimpleNamespace(path="/{doc_id}/secret", dependencies=[])) is None  # a route without a rule
    # without a matched route (a request built by hand) the first rule found in the path wins
    assert found(None) is router.data_rules[0]
