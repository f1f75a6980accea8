"""Requests per second through a guarded route, measured side by side in one run.

Four one-route applications answer GET /api/items/{item_id}:
  guarded  - registered on GuardedApi with a role check and a permission check;
  python   - the same route on a bare APIRouter, the same checks written as Python dependencies;
  methods  - the same Python checks as bound methods of an object, as GuardedApi's are: FastAPI
             inspects a bound-method dependency more slowly on every request, and this line
             shows that share of the difference;
  bare     - a bare APIRouter route without checks.
The user and the permission service are in-memory for all three, so the figures compare the
routers' own work: the dependency markers that GuardedApi's checks share are pointed at in-memory
stand-ins (FastAPI's dependency_overrides would re-analyse every dependency on every request and
swamp the difference), and the hand-written checks take the very same markers. Requests are in-process ASGI calls, interleaved one by one across the applications (so a
change in machine load hits all alike); each round gives a rate per application, and the
medians of the rounds are compared.
"""

from __future__ import annotations

import asyncio
import inspect
import statistics
import time

from fastapi import APIRouter, Depends, FastAPI, Request

from tavrelin_auth import GuardedApi
from tavrelin_auth.auth.auth_data_rule import AuthDataRule
from tavrelin_core.exception.fault_types import PermError

ROUNDS = 31
REQUESTS_PER_ROUND = 500
PATH = "/api/items/42"


class User:
    name = username = "alice"


class Permissions:
    async def has_role(self, name, role):
        return True

    def has_permission(self, username, obj, act):
        return True


USER, PERMISSIONS = User(), Permissions()


async def in_memory_user():
    return USER


async def in_memory_permissions():
    return PERMISSIONS


async def read_item(item_id: int):
    return {"item": item_id}


def shared_markers():
    """The Depends markers of GuardedApi's checks, redirected to the in-memory stand-ins."""
    parameters = inspect.signature(GuardedApi._role_checker).parameters
    user, permission = parameters["user"].default, parameters["permission_service"].default
    object.__setattr__(user, "dependency", in_memory_user)  # frozen dataclass: bench-only rewiring
    object.__setattr__(permission, "dependency", in_memory_permissions)
    return user, permission


USER_MARKER, PERMISSION_MARKER = shared_markers()


def application(router: APIRouter) -> FastAPI:
    app = FastAPI()
    app.include_router(router)
    return app


def guarded_app() -> FastAPI:
    router = GuardedApi(auth_role="admin", auth_obj="items", auth_act="read", prefix="/api")
    router.get("/items/{item_id}")(read_item)
    return application(router)


# ---- the same checks, written by hand in Python
PY_RULES = [
    AuthDataRule(
        method="GET",
        pattern=AuthDataRule.convert_path_to_regex("/api/items/{item_id}"),
        data_role="admin",
        data_act="read",
        data_obj="items",
    )
]


RULE_OF_MARKER: dict[int, AuthDataRule] = {}  # id(check's marker) -> its rule, as GuardedApi links them


def find_rule(request: Request, data_rules: list):
    """The rule that one of the matched route's own checks stands for."""
    for marker in reversed(request.scope["route"].dependencies):
        rule = RULE_OF_MARKER.get(id(marker))
        if rule is not None and any(own is rule for own in data_rules):
            return rule
    return None


def linked(*markers):
    """The checks' markers, each linked to the route's rule."""
    for marker in markers:
        RULE_OF_MARKER[id(marker)] = PY_RULES[0]
    return list(markers)


async def py_current_user(user=USER_MARKER):
    return None


async def py_role_checker(request: Request, permission_service=PERMISSION_MARKER, user=USER_MARKER):
    rule = find_rule(request, PY_RULES)
    if rule is None:
        raise PermError("no rule")
    answer = await permission_service.has_role(user.name, rule.data_role)
    if not answer:
        raise PermError("role")
    return answer


async def py_permission_checker(request: Request, permission_service=PERMISSION_MARKER, user=USER_MARKER):
    rule = find_rule(request, PY_RULES)
    if rule is None:
        raise PermError("no rule")
    answer = permission_service.has_permission(user.username, rule.data_obj, rule.data_act)
    if inspect.isawaitable(answer):
        answer = await answer
    if not answer:
        raise PermError("permission")
    return answer


def python_app() -> FastAPI:
    router = APIRouter(prefix="/api")
    checks = [Depends(py_current_user), *linked(Depends(py_role_checker), Depends(py_permission_checker))]
    router.get("/items/{item_id}", dependencies=checks)(read_item)
    return application(router)


class PythonChecks:
    async def current_user(self, user=USER_MARKER):
        return await py_current_user(user)

    async def role_checker(self, request: Request, permission_service=PERMISSION_MARKER, user=USER_MARKER):
        return await py_role_checker(request, permission_service, user)

    async def permission_checker(self, request: Request, permission_service=PERMISSION_MARKER, user=USER_MARKER):
        return await py_permission_checker(request, permission_service, user)


def methods_app() -> FastAPI:
    checks = PythonChecks()
    router = APIRouter(prefix="/api")
    dependencies = [
        Depends(checks.current_user),
        *linked(Depends(checks.role_checker), Depends(checks.permission_checker)),
    ]
    router.get("/items/{item_id}", dependencies=dependencies)(read_item)
    return application(router)


def bare_app() -> FastAPI:
    router = APIRouter(prefix="/api")
    router.get("/items/{item_id}")(read_item)
    return application(router)


# ---- in-process ASGI calls
SCOPE = {
    "type": "http",
    "asgi": {"version": "3.0"},
    "http_version": "1.1",
    "method": "GET",
    "scheme": "http",
    "path": PATH,
    "raw_path": PATH.encode(),
    "root_path": "",
    "query_string": b"",
    "headers": [(b"host", b"bench")],
    "client": ("127.0.0.1", 1),
    "server": ("bench", 80),
}


async def receive():
    return {"type": "http.request", "body": b"", "more_body": False}


async def call(app: FastAPI) -> int:
    status = 0

    async def send(message):
        nonlocal status
        if message["type"] == "http.response.start":
            status = message["status"]

    await app(dict(SCOPE), receive, send)
    return status


async def round_rates(apps: dict[str, FastAPI]) -> dict[str, float]:
    spent = dict.fromkeys(apps, 0)
    clock = time.perf_counter_ns
    for _ in range(REQUESTS_PER_ROUND):
        for name, app in apps.items():
            start = clock()
            await call(app)
            spent[name] += clock() - start
    return {name: REQUESTS_PER_ROUND * 1e9 / total for name, total in spent.items()}


async def main() -> None:
    apps = {"guarded": guarded_app(), "python": python_app(), "methods": methods_app(), "bare": bare_app()}
    for name, app in apps.items():
        status = await call(app)
        assert status == 200, f"{name}: status {status}"
        for _ in range(200):
            await call(app)
    rates = {name: [] for name in apps}
    for round_number in range(ROUNDS):
        order = list(apps.items())
        if round_number % 2:
            order.reverse()
        for name, value in (await round_rates(dict(order))).items():
            rates[name].append(value)
    median = {name: statistics.median(values) for name, values in rates.items()}
    for name, value in median.items():
        print(f"{name:8s} {value:10.0f} requests/s (median of {ROUNDS} rounds of {REQUESTS_PER_ROUND})")
    # time per request, as a multiple of the other side's: below 1.0 is faster
    print(f"guarded / python checks:  {median['python'] / median['guarded']:.3f}x time per request (target <= 1.0)")
    print(f"guarded / python methods: {median['methods'] / median['guarded']:.3f}x time per request")
    print(f"guarded / bare route:     {median['bare'] / median['guarded']:.3f}x time per request (target <= 1.3)")


if __name__ == "__main__":
    asyncio.run(main())
