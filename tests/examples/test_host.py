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


@pytest.mark.parametrize(
    ("tenancy", "headers", "expected"),
    [
        (True, {"X-User": "alice", "X-Tenant": "7"}, {"username": "alice", "tenant_id": 7, "tenant_enabled": True}),
        (True, {"X-User": "alice"}, {"username": "alice", "tenant_id": None, "tenant_enabled": True}),
        (False, {"X-User": "bob", "X-Tenant": "7"}, {"username": "bob", "tenant_id": None, "tenant_enabled": False}),
    ],
)
def test_whoami_returns_the_bound_identity(client, tenancy, headers, expected):
    AppConfig.auth.tenant.enabled = tenancy
    response = client.get("/whoami", headers=headers)
    assert response.status_code == 200
    assert response.json() == expected


def test_whoami_without_user_is_401_and_identity_does_not_leak(client):
    assert client.get("/whoami", headers={"X-User": "alice"}).status_code == 200
    response = client.get("/whoami")
    assert response.status_code == 401
    assert response.json() == {"detail": MISSING_IDENTITY}


def test_non_numeric_tenant_is_rejected(client):
    assert client.get("/whoami", headers={"X-User": "alice", "X-Tenant": "seven"}).status_code == 422


ALICE = {"X-User": "alice", "X-Tenant": "7"}
BOB = {"X-User": "bob", "X-Tenant": "8"}


def test_notes_are_stamped_and_kept_per_tenant(client):
    created = client.post("/notes", json={"title": "买茶", "tenant_id": 8, "updated_by": "x"}, headers=ALICE)
    assert created.status_code == 200
    note = created.json()
    assert note == {"id": note["id"], "title": "买茶", "body": "", "tenant_id": 7, "updated_by": "alice"}
    path = f"/notes/{note['id']}"

    for method, body in [("get", None), ("patch", {"title": "偷"}), ("delete", None)]:
        refused = client.request(method, path, json=body, headers=BOB)
        assert refused.status_code == 403, method
        assert refused.json()["message"] == "无权访问其他租户的数据"

    changed = client.patch(path, json={"body": "两包"}, headers={"X-User": "carol", "X-Tenant": "7"})
    assert changed.json() == {**note, "body": "两包", "updated_by": "carol"}
    assert client.get(path, headers=ALICE).json() == changed.json()
    assert client.delete(path, headers=ALICE).json() == {"deleted": True}

    missing = client.get(path, headers=ALICE)
    assert missing.status_code == 404
    assert missing.json() == {
        "code": 404,
        "message": "要读取的数据不存在「Note」,请确认 primary_id 真实存在",
        "errors": {"model_class": "Note", "primary_field": "id", "primary_id": note["id"]},
    }


def test_notes_need_an_identity_under_tenancy(client):
    response = client.post("/notes", json={"title": "t"})
    assert response.status_code == 401
    assert response.json() == {"detail": MISSING_IDENTITY}
