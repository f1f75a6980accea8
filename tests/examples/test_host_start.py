"""The example host started as `make serve` starts it (uvicorn, its log set-up), on SQLite and on
PostgreSQL: the loaders wire it, the policy is seeded, and requests are refused or allowed."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

from support.host_app import HOST_CONFIG, HOST_DIR
from support.postgres import free_port

ADMIN = "admin-demo-token"
VIEWER = "viewer-demo-token"
LEVEL_PREFIX = re.compile(r"^(DEBUG|INFO|WARNING|ERROR):\s+")


class Host:
    def __init__(self, port: int, log_file):
        self.base = f"http://127.0.0.1:{port}"
        self.log_file = log_file

    def request(self, method: str, path: str, token: str | None = None, body=None) -> tuple[int, object]:
        headers = {"content-type": "application/json"}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, headers=headers, method=method)
        try:
            with urllib.request.urlopen(request, timeout=10) as response:
                return response.status, json.loads(response.read())
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read())

    def messages(self) -> list[str]:
        """The log lines, without uvicorn's level prefix; blanks at the end are kept."""
        lines = self.log_file.read_text(encoding="utf-8").split("\n")
        return [LEVEL_PREFIX.sub("", line) for line in lines if LEVEL_PREFIX.match(line)]


@pytest.fixture
def host(db_url, tmp_path):
    """The host serving on a free port, its databases moved to the test's."""
    config = tmp_path / "app.toml"
    config.write_text(HOST_CONFIG.read_text(encoding="utf-8").replace("sqlite+aiosqlite:///host.db", db_url),
                      encoding="utf-8")
    env = {key: value for key, value in os.environ.items() if not key.startswith("TAVRELIN_")}
    env.update(TAVRELIN_ROOT=str(HOST_DIR), TAVRELIN_CONFIG=str(config))
    port = free_port()
    log_file = tmp_path / "host.log"
    with open(log_file, "wb") as log:
        process = subprocess.Popen(
            [sys.executable, "-m", "uvicorn", "app:app", "--host", "127.0.0.1", "--port", str(port),
             "--log-config", "config/logging.json"],
            cwd=HOST_DIR, env=env, stdout=log, stderr=subprocess.STDOUT,
        )
    served = Host(port, log_file)
    try:
        deadline = time.monotonic() + 60
        while "Application startup complete." not in log_file.read_text(encoding="utf-8"):
            if process.poll() is not None or time.monotonic() > deadline:
                pytest.fail(f"the host did not start:\n{log_file.read_text(encoding='utf-8')}", pytrace=False)
            time.sleep(0.1)
        yield served
    finally:
        process.terminate()
        process.wait(timeout=30)


def in_order(expected: list[str], lines: list[str]) -> bool:
    remaining = iter(lines)
    return all(any(line == wanted for line in remaining) for wanted in expected)


def test_host_is_wired_by_the_loaders_and_guards_its_routes(host, db_url):
    # refused: a viewer has no admin role; no token at all is no login
    assert host.request("GET", "/api/shop/items", VIEWER) == (
        403, {"code": 403, "message": "无权访问: 必须拥有 admin 角色", "errors": None},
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
    ), host.log_file.read_text(encoding="utf-8")
