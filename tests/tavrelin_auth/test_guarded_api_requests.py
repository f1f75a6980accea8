"""GuardedApi at request time, through real FastAPI requests on SQLite and PostgreSQL."""

import asyncio
import random

import httpx2
import pytest
from fastapi import Depends, FastAPI, Request
from fastapi.responses import JSONResponse
from fastapi.testclient import TestClient
from sqlmodel import select

from support.auth_db import seed
from tavrelin_auth.auth import guarded_api as module
from tavrelin_auth.auth.auth_data_rule import AuthDataRule
from tavrelin_auth.auth.guarded_api import GuardedApi, get_data_rule_from_request
from tavrelin_auth.entity_table.t_auth_user import AuthUser, hash_token
from tavrelin_auth.services.auth_service import AuthService
from tavrelin_core import AsyncSessionService, ServiceError
from tavrelin_core.exception.fault_types import PermError, TavrelinException

NO_RULE = "无权访问: 没有与请求匹配的权限规则"
NO_SESSION_CONFIG = "使用GuardedApi.get_async_session,构造函数必须设置 db_config_name"
NOT_LOGGED_IN = "非法访问，未登录或授权过期"

USERS = [("tok-alice", "alice", "Alice"), ("tok-bob", "bob", "Bob")]


class StubUser:
    name = username = "stub"


@pytest.fixture(autouse=True)
def fresh_permission_rules(monkeypatch):
    monkeypatch.setattr(GuardedApi, "permission_rules", {})


async def render_error(request, exc: TavrelinException):
    return JSONResponse(status_code=exc.code, content={"message": exc.message})


def build_app(*routers, prefix="/v1"):
    app = FastAPI()
    app.add_exception_handler(TavrelinException, render_error)
    for router in routers:
        app.include_router(router, prefix=prefix)
    return app


def items_router(**options):
    router = GuardedApi(
        default_role="admin", auth_role="admin", auth_obj="items", db_config_name="Auth", prefix="/api", **options
    )

    @router.get("/items/{item_id}", auth_act="read")
    async def read_item(item_id: int, user=Depends(AuthService.get_current_user)):
        return {"item": item_id, "user": user.username}

    @router.put("/items/{item_id}", auth_act="write")
    async def write_item(item_id: int):
        return {"item": item_id}

    @router.api_route("/items", methods=["GET", "POST"], auth_act="list")
    async def list_items():
        return []

    return router


def bearer(token):
    return {"Authorization": f"Bearer {token}"} if token else {}


@pytest.fixture
def seeded(auth_db):
    roles = [("alice", "admin"), ("Alice", "admin")]
    asyncio.run(seed(users=USERS, roles=roles, policies=[("admin", "items", "read"), ("admin", "items", "list")]))
    return auth_db


@pytest.mark.parametrize(
    "method, path, token, status, body",
    [
        ("GET", "/v1/api/items/7", "tok-alice", 200, {"item": 7, "user": "alice"}),
        ("GET", "/v1/api/items/7", "tok-bob", 403, {"message": "无权访问: 必须拥有 admin 角色"}),
        ("PUT", "/v1/api/items/7", "tok-alice", 403, {"message": "无权访问: 没有 items 的 write 权限"}),
        ("GET", "/v1/api/items/7", "tok-nobody", 401, {"message": NOT_LOGGED_IN}),
        ("GET", "/v1/api/items/7", None, 401, {"message": NOT_LOGGED_IN}),
        ("GET", "/v1/api/items", "tok-alice", 200, []),
        # the rule, recorded for the first method, judges every method of its route
        ("POST", "/v1/api/items", "tok-alice", 200, []),
        ("POST", "/v1/api/items", "tok-bob", 403, {"message": "无权访问: 必须拥有 admin 角色"}),
    ],
)
def test_access_through_real_requests(seeded, method, path, token, status, body):
    with TestClient(build_app(items_router())) as client:
        response = client.request(method, path, headers=bearer(token))
    assert (response.status_code, response.json()) == (status, body)


def test_a_rule_that_does_not_cover_the_request_refuses(seeded):
    router = items_router()
    router.data_rules[:] = [
        AuthDataRule(
            method="GET",
            pattern=AuthDataRule.convert_path_to_regex("/elsewhere"),
            data_role="admin",
            data_act="read",
            data_obj="items",
        )
    ]
    with TestClient(build_app(router, prefix="/deeper/v1")) as client:
        response = client.get("/deeper/v1/api/items/1", headers=bearer("tok-alice"))
    assert (response.status_code, response.json()) == (403, {"message": NO_RULE})


def test_checks_use_the_modules_rule_look_up_as_it_stands(monkeypatch):
    calls = []
    original = module.get_data_rule_from_request

    def recording(**keywords):
        calls.append(keywords)
        return original(**keywords)

    router = GuardedApi(auth_role="admin", auth_obj="items", auth_act="read")
    router.get("/looked-up")(lambda: None)
    app = build_app(router)
    app.dependency_overrides[AuthService.get_current_user] = lambda: StubUser
    app.dependency_overrides[AuthService.get_permission] = lambda: Answers(True, True)
    monkeypatch.setattr(module, "get_data_rule_from_request", recording)
    with TestClient(app) as client:
        assert client.get("/v1/looked-up").status_code == 200
    assert [sorted(call) for call in calls] == [["data_rules", "request"]] * 2
    assert all(call["data_rules"] is router.data_rules for call in calls)
    assert calls[0]["request"].url.path == "/v1/looked-up"


class RecordingPermissions:
    """A permission service that answers yes after a random pause and records each question."""

    def __init__(self):
        self.asked = []

    async def has_role(self, name, role):
        await asyncio.sleep(random.random() / 100)
        self.asked.append(["has_role", name, role])
        return True

    def has_permission(self, username, obj, act):
        self.asked.append(["has_permission", username, obj, act])
        return True


def test_interleaved_requests_each_see_their_own_user(seeded):
    router = GuardedApi(auth_role="admin", auth_obj="items", auth_act="read")

    @router.get("/mine")
    async def mine(permissions=Depends(AuthService.get_permission), user=Depends(AuthService.get_current_user)):
        return {"user": user.username, "asked": permissions.asked}

    app = build_app(router)
    app.dependency_overrides[AuthService.get_permission] = RecordingPermissions

    async def run():
        transport = httpx2.ASGITransport(app=app)
        async with httpx2.AsyncClient(transport=transport, base_url="http://test") as client:
            tokens = [USERS[i % 2][0] for i in range(12)]
            responses = await asyncio.gather(*(client.get("/v1/mine", headers=bearer(t)) for t in tokens))
            return tokens, [r.json() for r in responses]

    tokens, bodies = asyncio.run(run())
    for token, body in zip(tokens, bodies):
        _, username, name = next(u for u in USERS if u[0] == token)
        assert body == {
            "user": username,
            "asked": [["has_role", name, "admin"], ["has_permission", username, "items", "read"]],
        }


class Answers:
    """A permission service giving fixed answers; an awaitable answer when asked for one."""

    def __init__(self, role, permission, awaited=False):
        self.role, self.permission, self.awaited = role, permission, awaited

    async def has_role(self, name, role):
        return self.role

    def has_permission(self, username, obj, act):
        if not self.awaited:
            return self.permission

        async def later():
            if isinstance(self.permission, Exception):
                raise self.permission
            return self.permission

        return later()


@pytest.mark.parametrize(
    "service, status, message",
    [
        (Answers(True, True), 200, None),
        (Answers(False, True), 403, "无权访问: 必须拥有 admin 角色"),
        (Answers(1, 0), 403, "无权访问: 没有 items 的 read 权限"),
        (Answers(True, True, awaited=True), 200, None),
        (Answers(True, None, awaited=True), 403, "无权访问: 没有 items 的 read 权限"),
        (Answers(True, PermError("不行"), awaited=True), 403, "不行"),
    ],
)
def test_false_and_awaitable_answers(seeded, service, status, message):
    router = GuardedApi(auth_role="admin", auth_obj="items", auth_act="read")

    @router.get("/guarded")
    async def guarded():
        return None

    app = build_app(router)
    app.dependency_overrides[AuthService.get_permission] = lambda: service
    with TestClient(app) as client:
        response = client.get("/v1/guarded", headers=bearer("tok-alice"))
    assert response.status_code == status
    assert response.json() == (None if message is None else {"message": message})


def test_session_dependency(seeded):
    router = GuardedApi(db_config_name="Auth")
    unconfigured = GuardedApi(prefix="/none")

    @router.post("/users/{username}", auth=False)
    async def add_user(username: str, fail: bool = False, session=Depends(router.get_async_session)):
        session.add(AuthUser(username=username, name=username, token_hash=hash_token(username)))
        await session.flush()
        if fail:
            raise LookupError("handler failed")
        await session.commit()
        return type(session).__name__

    @unconfigured.get("/session", auth=False)
    async def no_session(session=Depends(unconfigured.get_async_session)):
        return "unreachable"

    async def names():
        async with AsyncSessionService().get_session("Auth") as session:
            return sorted((await session.exec(select(AuthUser.username))).all())

    with TestClient(build_app(router, unconfigured)) as client:
        assert client.post("/v1/users/carol").json() == "AsyncSession"
        with pytest.raises(LookupError, match="handler failed"):
            client.post("/v1/users/dave", params={"fail": True})
        response = client.get("/v1/none/session")
    assert (response.status_code, response.json()) == (500, {"message": NO_SESSION_CONFIG})
    assert asyncio.run(names()) == ["alice", "bob", "carol"]  # dave was rolled back


class ContextLog:
    """Stands in for AsyncSessionService; records what reaches the session context's exit."""

    log = []
    suppress = False

    def get_session(self, name):
        log, suppress = self.log, self.suppress

        class Context:
            async def __aenter__(self):
                log.append(("enter", name))
                return "session"

            async def __aexit__(self, kind, value, traceback):
                log.append(("exit", kind, value))
                return suppress

        return Context()


@pytest.mark.parametrize("suppress", [False, True])
def test_session_context_exit_receives_the_handlers_error(monkeypatch, suppress):
    monkeypatch.setattr(module, "AsyncSessionService", ContextLog)
    ContextLog.log, ContextLog.suppress = [], suppress
    router = GuardedApi(db_config_name="Main")
    error = KeyError("boom")

    async def run(throw):
        generator = router.get_async_session()
        assert await generator.__anext__() == "session"
        if not throw:
            with pytest.raises(StopAsyncIteration):
                await generator.__anext__()
            return
        if suppress:
            with pytest.raises(StopAsyncIteration):
                await generator.athrow(error)
        else:
            with pytest.raises(KeyError) as caught:
                await generator.athrow(error)
            assert caught.value is error

    asyncio.run(run(False))
    asyncio.run(run(True))
    assert ContextLog.log == [("enter", "Main"), ("exit", None, None), ("enter", "Main"), ("exit", KeyError, error)]


@pytest.mark.parametrize("config", [None, ""])
def test_session_dependency_without_configuration(monkeypatch, config):
    monkeypatch.setattr(module, "AsyncSessionService", ContextLog)
    ContextLog.log = []
    router = GuardedApi(db_config_name=config)
    generator = router.get_async_session()
    with pytest.raises(ServiceError) as caught:
        asyncio.run(generator.__anext__())
    assert (caught.value.code, caught.value.message) == (500, NO_SESSION_CONFIG)
    assert ContextLog.log == []
    with pytest.raises(TypeError, match=r"GuardedApi\.get_async_session\(\) takes 1 positional argument"):
        router.get_async_session(1)


# ---------------------------------------------------------------- rule look-up


def request(method, path):
    return Request({"type": "http", "method": method, "path": path, "query_string": b"", "headers": []})


class Unsearchable:
    def search(self, path):
        raise AssertionError("a rule of another method is never searched")


def rule(method, path, role="r"):
    pattern = Unsearchable() if path is None else AuthDataRule.convert_path_to_regex(path)
    return AuthDataRule(method=method, pattern=pattern, data_role=role, data_act="a", data_obj="o")


@pytest.mark.parametrize(
    "rules, method, path, expected",
    [
        ([rule("GET", "/other"), rule("GET", "/items/{id}")], "GET", "/items/1", 1),
        ([rule("POST", None), rule("GET", "/items")], "GET", "/items", 1),
        ([rule("GET", "/items", "first"), rule("GET", "/items", "second")], "GET", "/items", 0),
        ([], "GET", "/items", None),
        ([rule("GET", "/items/{id}")], "GET", "/app/v2/items/1", 0),
        ([rule("get", "/items")], "GET", "/items", 0),
        ([rule("Post", None), rule("GET", "/items")], "GET", "/items", 1),
        ([rule("GET", "/items/{id}")], "GET", "/items/1/secret", None),
        ([rule("GET", "/items/{id}")], "GET", "/items-admin", None),
        ([rule("GET", "/files/{name:path}")], "GET", "/files/a/b.txt", 0),
        # a name that is no parameter name is literal text, as the framework reads it
        ([rule("GET", "/{public-page}")], "GET", "/docs/42", None),
        ([rule("GET", "/{public-page}")], "GET", "/docs/{public-page}", 0),
    ],
)
def test_rule_look_up(rules, method, path, expected):
    found = get_data_rule_from_request(request=request(method, path), data_rules=rules)
    assert found is (None if expected is None else rules[expected])


def test_rule_look_up_arguments():
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 2 were given"):
        get_data_rule_from_request(request("GET", "/"), [])
    with pytest.raises(TypeError, match=r"missing 1 required keyword-only argument: 'data_rules'"):
        get_data_rule_from_request(request=request("GET", "/"))
    with pytest.raises(TypeError, match=r"argument 'data_rules' must be list, not tuple"):
        get_data_rule_from_request(request=request("GET", "/"), data_rules=())
    assert get_data_rule_from_request.__annotations__ == {
        "request": "Request",
        "data_rules": "List[AuthDataRule]",
        "return": "Optional[AuthDataRule]",
    }


@pytest.mark.parametrize(
    "check, reads",
    [
        ("_role_checker", ["service.has_role", "user.name", "rule.data_role"]),
        ("_permission_checker", ["service.has_permission", "user.username", "rule.data_obj", "rule.data_act"]),
    ],
)
def test_checks_read_their_question_in_call_order(check, reads):
    log = []

    class Reads:
        def __init__(self, label, **values):
            self.label, self.values = label, values

        def __getattr__(self, name):
            log.append(f"{self.label}.{name}")
            return self.values[name]

    async def yes(*args):
        return True

    router = GuardedApi()
    router.data_rules.append(
        Reads(
            "rule",
            method="GET",
            pattern=AuthDataRule.convert_path_to_regex("/x"),
            data_role="r",
            data_obj="o",
            data_act="a",
        )
    )
    service = Reads("service", has_role=yes, has_permission=lambda *args: True)
    user = Reads("user", name="n", username="u")
    assert asyncio.run(getattr(router, check)(request("GET", "/x"), service, user)) is True
    assert log == ["rule.method", "rule.pattern", *reads]
