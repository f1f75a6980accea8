"""The example host, driven over HTTP through the test client."""

import pytest
from fastapi.testclient import TestClient

from support.host_app import load_host_app
from tavrelin_core import AppConfig

MISSING_IDENTITY = "多租户模式:未设置用户或租户信息 (租户源自登录用户，多租户模式下 auth=false 的路由也会该异常)"


@pytest.fixture(scope="module")
def host_app():
    return load_host_app("example_host_app")


@pytest.fixture
def client(host_app, host_config, tmp_path):
    host_config(f"sqlite+aiosqlite:///{tmp_path / 'host.db'}")
    with TestClient(host_app) as client:
        yield client


@pytest.mark.parametrize(
    ("kind", "status", "message", "errors"),
    [
        (
            "valid", 422, "验证失败",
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
        assert response.json() == {"detail": MISSING_IDENTITY}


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
    assert response.json() == {"detail": MISSING_IDENTITY}
