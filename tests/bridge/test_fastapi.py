"""FastAPI takes C++ function-likes for the Python functions they stand for: coroutine endpoints
and dependencies, a bound C++ method as a dependency, an async-generator dependency whose
clean-up runs after the response, string annotations resolved in the module's namespace, and
context variables kept per request."""

import asyncio
import contextvars

import httpx2
import pytest
from fastapi import Depends, FastAPI, HTTPException
from fastapi.testclient import TestClient

import _bridge_probe as probe


@pytest.fixture
def log(monkeypatch):
    log = []
    monkeypatch.setattr(probe, "RESOURCE_LOG", log)  # the C++ dependency looks it up at each use
    return log


@pytest.fixture
def client(log):
    app = FastAPI()
    app.get("/me")(probe.whoami)  # C++ endpoint; C++ dependencies current_user and resource
    guard = probe.Guard("sesame")

    @app.get("/guarded", dependencies=[Depends(guard.check)])
    async def guarded():
        return "in"

    @app.get("/fails/{kind}")
    async def fails(kind: str, res=Depends(probe.resource)):
        log.append("handler")
        if kind == "http":
            raise HTTPException(418, "teapot")
        raise ValueError("crash")

    async def observed(scope, receive, send):
        async def send_and_note(message):
            await send(message)
            if message["type"] == "http.response.body" and not message.get("more_body"):
                log.append("response sent")

        await app(scope, receive, send_and_note)

    with TestClient(observed, raise_server_exceptions=False) as client:
        yield client


def test_cpp_endpoint_and_dependencies(client, log):
    response = client.get("/me", headers={"x-user": "ann"})
    assert (response.status_code, response.json()) == (200, {"user": "ann", "path": "/me", "resource": "resource-1"})
    assert log == ["open", "response sent", "close:ok"]  # the generator's clean-up runs after the response
    log.clear()
    response = client.get("/me")
    assert (response.status_code, response.json()) == (401, {"detail": "no user"})
    assert log == ["response sent"]


def test_string_annotations_resolve_in_the_module_namespace(client):
    operation = client.get("/openapi.json").json()["paths"]["/me"]["get"]
    assert "parameters" not in operation  # 'Request' is the request, not a query parameter
    assert operation["description"] == "Who is calling."
    assert operation["responses"]["200"]["content"]["application/json"]["schema"]["type"] == "object"  # '-> dict'


@pytest.mark.parametrize("password, status", [(None, 403), ("wrong", 403), ("sesame", 200)])
def test_bound_cpp_method_as_dependency(client, password, status):
    response = client.get("/guarded", headers={"x-pass": password} if password else {})
    assert response.status_code == status


@pytest.mark.parametrize(
    "kind, status, closed",
    [("http", 418, "close:HTTPException"), ("value", 500, "close:ValueError")],
)
def test_async_generator_dependency_sees_the_handlers_error(client, log, kind, status, closed):
    assert client.get(f"/fails/{kind}").status_code == status
    assert log == ["open", "handler", closed, "response sent"]


def test_concurrent_requests_keep_their_own_context(monkeypatch):
    count = 3
    app = FastAPI()
    app.get("/tagged")(probe.tagged)
    monkeypatch.setattr(probe, "TAG", contextvars.ContextVar("tag"))

    async def main():
        barrier = asyncio.Barrier(count)  # every request sets its tag before any reads it back
        monkeypatch.setattr(probe, "rendezvous", barrier.wait, raising=False)
        transport = httpx2.ASGITransport(app=app)
        async with httpx2.AsyncClient(transport=transport, base_url="http://test") as client:
            tags = [f"request-{i}" for i in range(count)]
            responses = await asyncio.gather(*(client.get("/tagged", headers={"x-tag": t}) for t in tags))
        return tags, [r.json() for r in responses]

    tags, bodies = asyncio.run(main())
    assert bodies == [{"tag": t, "seen": t} for t in tags]
