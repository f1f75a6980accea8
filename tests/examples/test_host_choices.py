"""The example host's enumeration look-up routes, over HTTP, on the look-up demo schema "regions"."""

import pytest
from fastapi.testclient import TestClient

from support.host_app import load_host_app
from tavrelin_core import AppConfig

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
    assert client.get("/choices/regions").json() == [
        {"name": "province", "label": "省份"},
        {"name": "city", "label": "城市"},
    ]
    assert client.get("/choices/nope").json() == []

    response = client.post(
        "/choices/regions", json={"key": ["province", "city"], "pid": ["-1", "zj"], "name": ["p", "c"]}
    )
    assert response.status_code == 200
    assert response.json() == {"p": PROVINCES, "c": ZJ_CITIES}
    assert client.post("/choices/nope", json={}).json() == {}


@pytest.mark.parametrize(
    "body",
    [
        {"key": "province"},
        {"key": ["province"] * 51},  # more keys than a look-up may ask for (a setting, 50 by default)
        {"key": ["province", "city"], "pid": ["-1"]},  # pid and name run parallel to key
        {"key": ["province", "city"], "name": ["p"]},
        {"key": ["x" * 101]},
        {"key": ["city"], "pid": ["z\u0000"]},
    ],
)
def test_malformed_request_is_422(client, body):
    response = client.post("/choices/regions", json=body)
    assert response.status_code == 422
    assert response.json()["code"] == 422


@pytest.mark.parametrize("name", ["a%00b", "x" * 101])
def test_malformed_schema_name_is_422(client, name):
    for response in (client.get(f"/choices/{name}"), client.post(f"/choices/{name}", json={})):
        assert response.status_code == 422
        assert response.json()["code"] == 422


def test_key_cap_is_a_setting(client):
    AppConfig.limits.max_choice_keys = 2
    assert client.post("/choices/regions", json={"key": ["province", "city"]}).status_code == 200
    assert client.post("/choices/regions", json={"key": ["province", "city", "x"]}).status_code == 422
