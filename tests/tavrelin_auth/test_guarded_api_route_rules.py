"""A check judges a request by the rule of the route that FastAPI matched for it, never by the
rule of another route whose pattern happens to be found in the request's path. Real FastAPI,
real casbin, on SQLite and PostgreSQL (the look-up function itself needs no database)."""

import asyncio
from types import SimpleNamespace

import pytest
from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse
from fastapi.testclient import TestClient

from support.auth_db import seed
from tavrelin_auth.auth.auth_data_rule import AuthDataRule
from tavrelin_auth.auth.guarded_api import GuardedApi, get_data_rule_from_request
from tavrelin_core.exception.fault_types import TavrelinException

NO_RULE = "无权访问: 没有与请求匹配的权限规则"
NEEDS_ADMIN = "无权访问: 必须拥有 admin 角色"
OK = {"ok": True}

# token, name (the user's name and username alike), role
USERS = [("tok-vic", "vic", "viewer"), ("tok-ada", "ada", "admin")]


@pytest.fixture(autouse=True)
def fresh_permission_rules(monkeypatch):
    monkeypatch.setattr(GuardedApi, "permission_rules", {})


@pytest.fixture
def seeded(auth_db):
    asyncio.run(seed(users=[(token, name, name) for token, name, _ in USERS],
                     roles=[(name, role) for _, name, role in USERS],
                     policies=[("viewer", "docs", "read"), ("admin", "docs", "reveal")]))


async def ok():
    return OK


def roles_by_path(router):
    """A viewer route whose pattern is found at the end of the admin route's paths."""
    router.get("/{doc_id}", auth_role="viewer")(ok)
    router.get("/{doc_id}/secret", auth_role="admin")(ok)


def files_below_admin(router):
    router.get("/files/{name}", auth_role="viewer")(ok)
    router.get("/admin/files/{name}", auth_role="admin")(ok)


def one_route_several_methods(router):
    router.post("/{doc_id}", auth_role="viewer")(ok)
    router.api_route("/{doc_id}/secret", methods=["GET", "POST"], auth_role="admin")(ok)


def one_endpoint_two_paths(router):
    async def show(doc_id: int):
        return OK

    router.get("/{doc_id}", auth_role="viewer")(show)
    router.get("/{doc_id}/secret", auth_role="admin")(show)


def typed_and_plain_parameter(router):
    """Two paths that differ only in a parameter's type: FastAPI serves "/abc" by the second."""
    router.get("/{doc_id:int}", auth_role="viewer")(ok)
    router.get("/{name}", auth_role="admin")(ok)


def permissions_by_path(router):
    router.get("/{doc_id}", auth_obj="docs", auth_act="read")(ok)
    router.get("/{doc_id}/secret", auth_act="reveal")(ok)


def app_with(layout, prefixes=("/b",)):
    async def render_error(request, exc: TavrelinException):
        return JSONResponse(status_code=exc.code, content={"message": exc.message})

    router = GuardedApi()  # no prefix of its own: mounted under the entry's prefix, as load_router does
    layout(router)
    app = FastAPI()
    app.add_exception_handler(TavrelinException, render_error)
    for prefix in prefixes:
        app.include_router(router, prefix=prefix)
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
        # the admin route's rule is recorded for GET: a POST finds no rule of that route
        (one_route_several_methods, "POST", "/b/1/secret", "tok-vic", 403, {"message": NO_RULE}),
        (one_route_several_methods, "GET", "/b/1/secret", "tok-vic", 403, {"message": NEEDS_ADMIN}),
        (one_route_several_methods, "GET", "/b/1/secret", "tok-ada", 200, OK),
        (one_route_several_methods, "POST", "/b/1", "tok-vic", 200, OK),
        (one_endpoint_two_paths, "GET", "/b/1/secret", "tok-vic", 403, {"message": NEEDS_ADMIN}),
        (one_endpoint_two_paths, "GET", "/b/1/secret", "tok-ada", 200, OK),
        (one_endpoint_two_paths, "GET", "/b/1", "tok-vic", 200, OK),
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
        ("/a/1/secret", "tok-vic"): 403, ("/a/1/secret", "tok-ada"): 200,
        ("/b/c/1/secret", "tok-vic"): 403, ("/b/c/1/secret", "tok-ada"): 200,
        ("/a/1", "tok-vic"): 200, ("/a/1", "tok-ada"): 403,
        ("/b/c/1", "tok-vic"): 200, ("/b/c/1", "tok-ada"): 403,
    }


@pytest.mark.parametrize("route_path, expected", [("/{doc_id}/secret", 1), ("/{doc_id}", 0), ("/other", None), (None, 0)])
def test_look_up_by_matched_route_or_else_by_search(route_path, expected):
    rules = [AuthDataRule(method="GET", pattern=AuthDataRule.convert_path_to_regex(path), data_role=role,
                          data_act=None, data_obj=None)
             for path, role in [("/{doc_id}", "viewer"), ("/{doc_id}/secret", "admin")]]
    scope = {"type": "http", "method": "GET", "path": "/b/1/secret", "query_string": b"", "headers": []}
    if route_path is not None:
        scope["route"] = SimpleNamespace(path=route_path)
    found = get_data_rule_from_request(request=Request(scope), data_rules=rules)
    # without a matched route (a request built by hand) the first rule found in the path wins
    assert found is (None if expected is None else rules[expected])
