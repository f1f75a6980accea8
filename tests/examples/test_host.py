"""The example host, driven over HTTP through the test client."""

import pytest
from fastapi.testclient import TestClient
from sqlalchemy import event
from sqlalchemy.engine import Engine

from support.host_app import load_host_app
from tavrelin_core import AppConfig

MISSING_IDENTITY = "多租户模式:未设置用户或租户信息 (租户源自登录用户，多租户模式下 auth=false 的路由也会该异常)"


@pytest.fixture(scope="module")
def host_app():
    return load_host_app("example_host_app")


@pytest.fixture
def client(host_app, host_config, db_url):
    host_config(db_url)
    with TestClient(host_app) as client:
        yield client


@pytest.mark.parametrize(
    ("kind", "status", "message", "errors"),
    [
        (
            "valid",
            422,
            "验证失败",
            [{"field": "name", "message": "名称必填"}, {"field": "age", "message": "年龄须为整数"}],
        ),
        ("auth", 401, "非法访问，未登录或授权过期", None),
        ("perm", 403, "无权访问该资源", None),
        ("service", 500, "服务暂不可用", None),
        ("notfound", 404, "数据未找到", {"model_class": "Item", "primary_field": "id", "primary_id": 1}),
    ],
)
def test_typed_errors_become_json_responses(client, kind, status, message, errors):
    response = client.get(f"/errors/{kind}")
    assert response.status_code == status
    assert response.json() == {"code": status, "message": message, "errors": errors}


def bearer(token: str) -> dict:
    return {"Authorization": f"Bearer {token}"}


# The demo users of config/app.toml: two in tenant 1, one in tenant 2.
ADMIN = bearer("admin-demo-token")
VIEWER = bearer("viewer-demo-token")
GUEST = bearer("guest-demo-token")


@pytest.mark.parametrize(
    ("tenancy", "headers", "expected"),
    [
        (True, ADMIN, {"username": "admin-demo", "tenant_id": 1, "tenant_enabled": True}),
        (True, GUEST, {"username": "guest-demo", "tenant_id": 2, "tenant_enabled": True}),
        (False, GUEST, {"username": "guest-demo", "tenant_id": None, "tenant_enabled": False}),
    ],
)
def test_whoami_returns_the_identity_of_the_token(client, tenancy, headers, expected):
    AppConfig.auth.tenant.enabled = tenancy
    response = client.get("/whoami", headers=headers)
    assert response.status_code == 200
    assert response.json() == expected


def test_whoami_without_login_is_401_and_identity_does_not_leak(client):
    assert client.get("/whoami", headers=ADMIN).status_code == 200
    for headers in [{}, {"X-User": "admin-demo", "X-Tenant": "1"}, {"Authorization": "Basic YWRtaW46eA=="}]:
        response = client.get("/whoami", headers=headers)
        assert response.status_code == 401, headers
        assert response.json() == {"code": 401, "message": MISSING_IDENTITY, "errors": None}


@pytest.mark.parametrize("path", ["/whoami", "/notes/1"])
def test_unknown_token_is_refused(client, path):
    response = client.get(path, headers=bearer("admin-demo-token-forged"))
    assert response.status_code == 401
    assert response.json() == {"code": 401, "message": "非法访问，未登录或授权过期", "errors": None}


def test_notes_are_stamped_and_kept_per_tenant(client):
    created = client.post("/notes", json={"title": "买茶", "tenant_id": 2, "updated_by": "x"}, headers=ADMIN)
    assert created.status_code == 200
    note = created.json()
    assert note == {"id": note["id"], "title": "买茶", "body": "", "tenant_id": 1, "updated_by": "admin-demo"}
    path = f"/notes/{note['id']}"

    for method, body in [("get", None), ("patch", {"title": "偷"}), ("delete", None)]:
        refused = client.request(method, path, json=body, headers=GUEST)
        assert refused.status_code == 403, method
        assert refused.json()["message"] == "无权访问其他租户的数据"

    changed = client.patch(path, json={"body": "两包"}, headers=VIEWER)
    assert changed.json() == {**note, "body": "两包", "updated_by": "viewer-demo"}
    assert client.get(path, headers=ADMIN).json() == changed.json()
    assert client.delete(path, headers=ADMIN).json() == {"deleted": True}

    # Under tenancy a missing row answers as another tenant's does: no caller learns which ids exist.
    missing = client.get(path, headers=ADMIN)
    assert (missing.status_code, missing.json()) == (refused.status_code, refused.json())


def test_notes_need_an_identity_under_tenancy(client):
    response = client.post("/notes", json={"title": "t"})
    assert response.status_code == 401
    assert response.json() == {"code": 401, "message": MISSING_IDENTITY, "errors": None}


@pytest.fixture
def user_lookups(client):
    """Counts the statements that look a user up in the "Auth" database."""
    statements = []

    def record(conn, cursor, statement, *args):
        if "FROM auth_user" in statement:
            statements.append(statement)

    event.listen(Engine, "before_cursor_execute", record)
    yield statements
    event.remove(Engine, "before_cursor_execute", record)


@pytest.mark.parametrize(
    ("method", "path", "body"),
    [
        ("get", "/api/shop/items", None),  # the router's user dependency, its role check and the host's binding
        ("get", "/api/reports/me", None),  # ... and the handler's own user parameter
        ("post", "/notes", {"title": "t"}),
        ("get", "/whoami", None),
    ],
)
def test_a_request_looks_its_user_up_once(client, user_lookups, method, path, body):
    response = client.request(method, path, json=body, headers=ADMIN)
    assert response.status_code in (200, 403), response.text
    assert len(user_lookups) == 1, user_lookups


def error(status: int, message: str, errors=None) -> dict:
    return {"code": status, "message": message, "errors": errors}


BIG = 2**64


@pytest.mark.parametrize(
    ("method", "path", "body", "status"),
    [
        # body-size limit (1 MiB by default), also without a declared length
        ("post", "/notes", {"title": "t", "body": "x" * (1 << 20)}, 413),
        # maximum lengths of the text fields
        ("post", "/notes", {"title": "t" * 201}, 422),
        ("post", "/notes", {"title": "t", "body": "x" * 10_001}, 422),
        ("patch", "/notes/{id}", {"title": "t" * 201}, 422),
        ("post", "/api/shop/items", {"name": "n" * 101}, 422),
        # texts every database stores: PostgreSQL refuses NUL
        ("post", "/notes", {"title": "a\u0000b"}, 422),
        ("patch", "/notes/{id}", {"body": "\u0000"}, 422),
        ("post", "/api/shop/items", {"name": "a\u0000"}, 422),
        # a title may be left out of a change, not emptied
        ("patch", "/notes/{id}", {"title": None}, 422),
        # ids beyond the id column
        ("get", f"/notes/{BIG}", None, 422),
        ("patch", f"/notes/{BIG}", {"body": "b"}, 422),
        ("delete", f"/notes/{BIG}", None, 422),
        ("get", f"/notes/{2**31}", None, 422),
        ("get", "/notes/0", None, 422),
        ("delete", f"/api/shop/items/{BIG}", None, 422),
    ],
)
def test_input_is_bounded(client, method, path, body, status):
    note = client.post("/notes", json={"title": "t"}, headers=ADMIN).json()
    response = client.request(method, path.format(id=note["id"]), json=body, headers=ADMIN)
    assert response.status_code == status, response.text
    assert response.json()["code"] == status
    assert client.get(f"/notes/{note['id']}", headers=ADMIN).json() == note  # nothing changed


def test_body_limit_counts_the_bytes_received(client):
    # announced as small, sent in chunks: the limit counts what arrives
    def chunks():
        for _ in range(20):
            yield b" " * 65536
        yield b'{"title": "t"}'

    response = client.post("/notes", content=chunks(), headers={**ADMIN, "content-type": "application/json"})
    assert response.status_code == 413
    assert response.json() == error(413, "请求体过大", {"max_body_size": 1 << 20})


@pytest.mark.parametrize(
    ("headers", "note", "status", "body"),
    [
        ({}, {"title": "t"}, 401, error(401, MISSING_IDENTITY)),
        (
            ADMIN,
            {"body": "no title"},
            422,
            error(422, "验证失败", [{"field": "body.title", "message": "Field required"}]),
        ),
    ],
)
def test_every_error_has_the_library_shape(client, headers, note, status, body):
    response = client.post("/notes", json=note, headers=headers)
    assert response.status_code == status
    assert response.json() == body


def test_unknown_routes_and_methods_have_the_library_shape(client):
    assert client.get("/nowhere").json() == error(404, "Not Found")
    assert client.put("/whoami").json() == error(405, "Method Not Allowed")


def test_openapi_declares_the_error_answers(client):
    openapi = client.get("/openapi.json").json()
    declared = {
        (path, method): set(operation["responses"])
        for path, item in openapi["paths"].items()
        for method, operation in item.items()
    }
    assert {"401", "403", "404", "422"} <= declared[("/notes/{note_id}", "patch")]
    assert {"401", "403", "422"} <= declared[("/api/shop/items", "post")]
    assert {"401", "422"} <= declared[("/choices/{schema_name}", "post")]
    assert "401" in declared[("/whoami", "get")]
    schema = openapi["paths"]["/notes/{note_id}"]["patch"]["responses"]["422"]["content"]["application/json"]["schema"]
    assert schema == {"$ref": "#/components/schemas/ErrorBody"}
    assert set(openapi["components"]["schemas"]["ErrorBody"]["properties"]) == {"code", "message", "errors"}
    assert "HTTPValidationError" not in openapi["components"]["schemas"]
