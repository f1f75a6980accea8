"""The example host's enumeration look-up routes, over HTTP, on the demo schema."""

import pytest
from fastapi.testclient import TestClient

from support.host_app import load_host_app

PROVINCES = [
    {"label": "浙江", "value": "zj", "disabled": False},
    {"label": "江苏", "value": "js", "disabled": False},
]
ZJ_CITIES = [
    {"label": "杭州", "value": "hz", "disabled": False},
    {"label": "宁波", "value": "nb", "disabled": False},
]


@pytest.fixture
def client(db_url, host_config):
    app = load_host_app("example_host_choices_app")
    host_config(db_url)
    with TestClient(app) as client:
        yield client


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
