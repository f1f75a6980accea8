"""The example host started as `make serve` starts it (uvicorn, its log set-up), on SQLite and on
PostgreSQL: the loaders wire it, the policy is seeded, and requests are refused or allowed."""

from __future__ import annotations

import pytest

from support.live_host import live_host

ADMIN = "admin-demo-token"
VIEWER = "viewer-demo-token"


@pytest.fixture
def host(db_url, tmp_path):
    """The host serving on a free port, its databases moved to the test's."""
    with live_host(db_url, tmp_path) as served:
        yield served


def in_order(expected: list[str], lines: list[str]) -> bool:
    remaining = iter(lines)
    return all(any(line == wanted for line in remaining) for wanted in expected)


def test_host_is_wired_by_the_loaders_and_guards_its_routes(host, db_url):
    # refused: a viewer has no admin role; no token at all is no login
    assert host.request("GET", "/api/shop/items", VIEWER) == (
        403,
        {"code": 403, "message": "无权访问: 必须拥有 admin 角色", "errors": None},
    )
    assert host.request("GET", "/api/shop/items")[0] == 401
    assert host.request("GET", "/api/shop/items", "wrong-token")[0] == 401
    assert host.request("GET", "/api/reports/me", ADMIN)[0] == 403

    # allowed: the admin's actions on items were seeded from the routes' default permission rules
    status, item = host.request("POST", "/api/shop/items", ADMIN, {"name": "lamp"})
    assert status == 200 and item["name"] == "lamp"
    assert host.request("GET", "/api/shop/items", ADMIN) == (200, [item])
    assert host.request("DELETE", f"/api/shop/items/{item['id']}", ADMIN) == (200, {"removed": True})
    assert host.request("GET", "/api/reports/me", VIEWER) == (200, {"username": "viewer-demo", "name": "viewer-demo"})

    # mounted under the entry's prefix; each route carries its router's tag once; the disabled
    # package is not there
    status, openapi = host.request("GET", "/openapi.json")
    tags = {path: [op.get("tags") for op in item.values()] for path, item in openapi["paths"].items()}
    assert tags["/api/shop/items"] == [["shop"], ["shop"]]
    assert tags["/api/shop/items/{item_id}"] == [["shop"]]
    assert tags["/api/reports/me"] == [["reports"]]
    assert not any("archive" in path for path in tags)
    assert openapi["paths"]["/api/shop/items"]["get"]["summary"] == "List items（必须拥有 admin 角色）"
    assert openapi["paths"]["/api/reports/me"]["get"]["summary"] == "Who am I（必须拥有 viewer 角色）"

    schema = "shop." if db_url.startswith("postgresql") else ""
    assert in_order(
        [
            "router 禁用 name: demo_archive 如需启用，请设置 enabled: true ",
            "tavrelin_auth - 0 个router ",
            "demo_shop     - 2 个router  - prefix: /api",
            "tavrelin_auth - 跳过数据库检查",
            f"demo_shop - Default - 缺少数据表: {schema}demo_item",
            "router 禁用 name: demo_archive 如需启用，请设置 enabled: true ",
            "Application startup complete.",
        ],
        host.messages(),
    ), host.log()
