"""The example host's enumeration look-up routes, over HTTP, on the demo schema."""

import asyncio
import importlib.util
from pathlib import Path

import pytest
from fastapi.testclient import TestClient

from tavrelin_core import AppConfig, DatabaseEngine

HOST_DIR = Path(__file__).resolve().parents[2] / "examples" / "host"

PROVINCES = [
    {"label": "浙江", "value": "zj", "disabled": False},
    {"label": "江苏", "value": "js", "disabled": False},
]
ZJ_CITIES = [
    {"label": "杭州", "value": "hz", "disabled": False},
    {"label": "宁波", "value": "nb", "disabled": False},
]


@pytest.fixture
def client(db_url):
    spec = importlib.util.spec_from_file_location("example_host_choices_app", HOST_DIR / "app.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    AppConfig.load(HOST_DIR / "config" / "app.toml")
    AppConfig.databases.Default.url = db_url
    AppConfig.databases.Default.pool = "null"
    try:
        with TestClient(module.app) as client:
            yield client
    finally:
        asyncio.run(DatabaseEngine.dispose_all())
        AppConfig.unload()


def test_schema_fields_and_field_values(client):
    assert client.get("/choices/demo").json() == [
        {"name": "province", "label": "省份"},
        {"name": "city", "label": "城市"},
    ]
    assert client.get("/choices/nope").json() == []

    response = client.post("/choices/demo", json={"key": ["province", "city"], "pid": ["-1", "zj"], "name": ["p", "c"]})
    assert response.status_code == 200
    assert response.json() == {"p": PROVINCES, "c": ZJ_CITIES}
    assert client.post("/choices/nope", json={}).json() == {}


def test_malformed_request_is_422(client):
    assert client.post("/choices/demo", json={"key": "province"}).status_code == 422
