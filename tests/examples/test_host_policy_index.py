"""The example host builds the permission index at start-up, so that no request waits for it."""

from collections.abc import Callable, Iterator

import pytest
from fastapi.testclient import TestClient

from support.host_app import load_host_app
from tavrelin_auth.engine.policy_keeper import PermissionEngine
from tavrelin_auth.services import policy_index


@pytest.fixture
def client(db_url: str, host_config: Callable[[str], None]) -> Iterator[TestClient]:
    app = load_host_app("example_host_policy_index_app")
    host_config(db_url)
    with TestClient(app) as client:
        yield client


def test_start_up_builds_the_permission_index(client: TestClient) -> None:
    """Built once the host has loaded and seeded its policy (a load puts a plain list in place)."""
    policy = PermissionEngine().get_async_enforcer().get_policy()
    assert type(policy) is policy_index.IndexedPolicy and policy
