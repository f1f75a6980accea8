"""A guarded request against the size of the policy: 10, 1,000 and 100,000 rules, side by side.

Three enforcers of the shipped model hold the three policies, each loaded from the policy table
of an SQLite "Auth" database (the largest one is PermissionEngine's own); the process's
PermissionEngine is pointed at each in turn, so the three sizes are measured interleaved,
round by round. Per size, in-process ASGI requests through three one-route applications:
  guarded - GuardedApi with the role check and the permission check, answered by the real
            AuthService.get_permission (the permission service over the enforcer);
  peer    - a bare APIRouter whose one dependency calls casbin's enforce, as route decorators and
            casbin middleware do;
  bare    - a bare APIRouter with the user dependency only: the framework's own share;
  index   - (no request) the index's two answers alone, role and permission, for the same user.
Allowed: alice -> acme:admin -> acme:staff, who may read acme:items (GET); refused: nobody may
purge acme:items (DELETE), so the permission check refuses with 403. The tenant's rules are
stored last, where casbin's scan reaches them last. The user is in memory for every application
(the user dependency's marker is pointed at it), so the figures compare the checks alone.

Then, at 100,000 rules: casbin's load time against the index's build time, and the memory that
each holds (tracemalloc, a separate load).
"""

from __future__ import annotations

import asyncio
import gc
import inspect
import os
import statistics
import tempfile
import time
import tracemalloc
from pathlib import Path

import casbin
from fastapi import APIRouter, Depends, FastAPI
from fastapi.responses import JSONResponse
from sqlalchemy import delete, insert

from tavrelin_auth import GuardedApi
from tavrelin_auth.engine.policy_keeper import PermissionEngine
from tavrelin_auth.entity_table.t_auth_rule import AuthRule
from tavrelin_auth.services import policy_index
from tavrelin_core import AppConfig, DatabaseEngine
from tavrelin_core.exception.fault_types import PermError, TavrelinException

SIZES = (10, 1_000, 100_000)
ROUNDS = 7
GUARDED_PER_ROUND = 200
PEER_PER_ROUND = {10: 200, 1_000: 20, 100_000: 1}  # casbin's enforce costs about 5 µs a rule
BUILDS = 3
TENANT_RULES = [("g", "alice", "acme:admin"), ("g", "acme:admin", "acme:staff"),
                ("p", "acme:staff", "acme:items", "read"), ("p", "acme:admin", "acme:items", "write")]
ACTIONS = ["read", "write", "list", "create", "update", "delete", "export", "import", "audit"]


class User:
    name = username = "alice"


async def in_memory_user():
    return User


def point_user_marker_at_memory():
    """The Depends marker of GuardedApi's user parameter, redirected (bench-only rewiring)."""
    marker = inspect.signature(GuardedApi._role_checker).parameters["user"].default
    object.__setattr__(marker, "dependency", in_memory_user)  # frozen dataclass
    return marker


USER_MARKER = point_user_marker_at_memory()


def other_tenants(count: int) -> list[tuple]:
    """Blocks of 100 rules: two roles, nine users, ten objects with nine actions."""
    rules: list[tuple] = []
    tenant = 0
    while len(rules) < count:
        name = f"t{tenant}"
        rules.append(("g", f"{name}:admin", f"{name}:staff"))
        rules += [("g", f"{name}:user{k}", f"{name}:{'admin' if k % 3 == 0 else 'staff'}") for k in range(9)]
        rules += [("p", f"{name}:{'admin' if i % 2 else 'staff'}", f"{name}:obj{i // 9}", ACTIONS[i % 9])
                  for i in range(90)]
        tenant += 1
    return rules[:count]


def policy_of(size: int) -> list[tuple]:
    return other_tenants(size - len(TENANT_RULES)) + TENANT_RULES


async def store(rules: list[tuple]) -> None:
    table = AuthRule.__table__
    columns = ("ptype", "v0", "v1", "v2")
    async with DatabaseEngine().get_async_engine("Auth").begin() as connection:
        await connection.execute(delete(table))
        rows = [dict(zip(columns, rule + (None,) * (4 - len(rule)))) for rule in rules]
        for start in range(0, len(rows), 10_000):
            await connection.execute(insert(table), rows[start:start + 10_000])


def enforcer_like_the_engines(keeper) -> casbin.AsyncEnforcer:
    model = str(Path(os.environ["TAVRELIN_CONFIG_DIR"]) / "casbin" / "model.conf")
    enforcer = casbin.AsyncEnforcer(model=model, adapter=keeper.adapter)
    enforcer.enable_auto_save(True)
    enforcer.enable_auto_build_role_links(True)
    return enforcer


def first_check(enforcer) -> float:
    """Seconds the first question after a load takes: it builds the index."""
    start = time.perf_counter()
    assert policy_index.allows(enforcer, "alice", "acme:items", "read") is True
    return time.perf_counter() - start


# ---- the applications
async def render_error(request, exc: TavrelinException):
    return JSONResponse(status_code=exc.code, content={"message": exc.message})


def application(router: APIRouter) -> FastAPI:
    app = FastAPI()
    app.add_exception_handler(TavrelinException, render_error)
    app.include_router(router)
    return app


async def item(item_id: int):
    return {"item": item_id}


def guarded_app() -> FastAPI:
    router = GuardedApi(auth_role="acme:staff", auth_obj="acme:items", prefix="/api")
    router.get("/items/{item_id}", auth_act="read")(item)
    router.delete("/items/{item_id}", auth_act="purge")(item)
    return application(router)


def casbin_enforce(act: str):
    async def dependency(user=USER_MARKER):
        if not PermissionEngine().get_async_enforcer().enforce(user.username, "acme:items", act):
            raise PermError(f"无权访问: 没有 acme:items 的 {act} 权限")

    return Depends(dependency)


def peer_app() -> FastAPI:
    router = APIRouter(prefix="/api")
    router.get("/items/{item_id}", dependencies=[casbin_enforce("read")])(item)
    router.delete("/items/{item_id}", dependencies=[casbin_enforce("purge")])(item)
    return application(router)


def bare_app() -> FastAPI:
    router = APIRouter(prefix="/api", dependencies=[Depends(USER_MARKER.dependency)])
    router.get("/items/{item_id}")(item)
    router.delete("/items/{item_id}")(item)
    return application(router)


async def receive():
    return {"type": "http.request", "body": b"", "more_body": False}


def scope(method: str) -> dict:
    path = "/api/items/7"
    return {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": method,
            "scheme": "http", "path": path, "raw_path": path.encode(), "root_path": "", "query_string": b"",
            "headers": [(b"host", b"bench")], "client": ("127.0.0.1", 1), "server": ("bench", 80)}


SCOPES = {"allowed": scope("GET"), "refused": scope("DELETE")}


async def call(app: FastAPI, kind: str) -> int:
    status = 0

    async def send(message):
        nonlocal status
        if message["type"] == "http.response.start":
            status = message["status"]

    await app(dict(SCOPES[kind]), receive, send)
    return status


async def mean_time(app: FastAPI, kind: str, count: int) -> float:
    clock = time.perf_counter_ns
    start = clock()
    for _ in range(count):
        await call(app, kind)
    return (clock() - start) / count / 1e3  # µs


def service_time(enforcer, request: tuple, count: int = 2000) -> float:
    """µs of the index's two answers for one request: the role, then the permission."""
    clock = time.perf_counter_ns
    start = clock()
    for _ in range(count):
        policy_index.holds_role(enforcer, request[0], "acme:staff")
        policy_index.allows(enforcer, *request)
    return (clock() - start) / count / 1e3


def mark(reached: bool) -> str:
    return "reached" if reached else "MISSED"


# ---- the run
async def load_sizes(keeper) -> dict[int, casbin.AsyncEnforcer]:
    enforcers = {}
    for size in SIZES:
        enforcer = keeper.get_async_enforcer() if size == SIZES[-1] else enforcer_like_the_engines(keeper)
        await store(policy_of(size))
        await enforcer.load_policy()
        first_check(enforcer)
        enforcers[size] = enforcer
    return enforcers


async def measure_requests(keeper, enforcers) -> dict:
    apps = {"guarded": guarded_app(), "peer": peer_app(), "bare": bare_app()}
    for size, enforcer in enforcers.items():
        keeper._enforcer = enforcer
        for name, app in apps.items():
            for kind, expected in (("allowed", 200), ("refused", 200 if name == "bare" else 403)):
                status = await call(app, kind)
                assert status == expected, f"{name} {kind} at {size} rules: status {status}"
    times = {(name, kind, size): [] for name in apps for kind in SCOPES for size in SIZES}
    for round_number in range(ROUNDS):
        sizes = SIZES[round_number % 3:] + SIZES[:round_number % 3]
        for size in sizes:
            keeper._enforcer = enforcers[size]
            for kind in SCOPES:
                times["guarded", kind, size].append(await mean_time(apps["guarded"], kind, GUARDED_PER_ROUND))
                times["bare", kind, size].append(await mean_time(apps["bare"], kind, GUARDED_PER_ROUND))
                times["peer", kind, size].append(await mean_time(apps["peer"], kind, PEER_PER_ROUND[size]))
    keeper._enforcer = enforcers[SIZES[-1]]
    return {key: statistics.median(values) for key, values in times.items()}


def report_requests(median: dict, enforcers) -> None:
    print(f"guarded request, µs (median of {ROUNDS} interleaved rounds)")
    print(f"{'rules':>9} {'kind':8} {'guarded':>9} {'peer':>11} {'peer/guarded':>13} {'bare':>7} {'index':>7}")
    for size in SIZES:
        for kind, request in (("allowed", ("alice", "acme:items", "read")), ("refused", ("alice", "acme:items", "purge"))):
            guarded, peer = median["guarded", kind, size], median["peer", kind, size]
            ratio = peer / guarded
            verdict = f"  >10x {mark(ratio > 10)}" if size >= 1_000 else ""
            print(f"{size:>9,} {kind:8} {guarded:9.1f} {peer:11.1f} {ratio:12.1f}x {median['bare', kind, size]:7.1f} "
                  f"{service_time(enforcers[size], request):7.2f}{verdict}")
    for kind in SCOPES:
        ratio = median["guarded", kind, SIZES[-1]] / median["guarded", kind, SIZES[0]]
        print(f"{kind}: guarded at {SIZES[-1]:,} / at {SIZES[0]} rules: {ratio:.3f}x (target <= 1.2) {mark(ratio <= 1.2)}")


async def measure_start_up(keeper) -> None:
    enforcer = keeper.get_async_enforcer()
    loads, builds = [], []
    for _ in range(BUILDS):
        start = time.perf_counter()
        await enforcer.load_policy()
        loads.append(time.perf_counter() - start)
        builds.append(first_check(enforcer))
    load, build = statistics.median(loads), statistics.median(builds)
    print(f"start-up at {SIZES[-1]:,} rules (median of {BUILDS}): casbin load {load * 1e3:.0f} ms, "
          f"index build {build * 1e3:.1f} ms: {build / load:.3f}x (target <= 1.0) {mark(build <= load)}")


async def measure_memory(keeper) -> None:
    enforcer = keeper.get_async_enforcer()
    enforcer.clear_policy()
    enforcer.build_role_links()
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    await enforcer.load_policy()
    gc.collect()
    loaded = tracemalloc.get_traced_memory()[0]
    first_check(enforcer)
    gc.collect()
    indexed = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    casbin_bytes, index_bytes = loaded - before, indexed - loaded
    ratio = index_bytes / casbin_bytes
    print(f"memory at {SIZES[-1]:,} rules (tracemalloc): casbin holds {casbin_bytes / 2**20:.1f} MiB, "
          f"the index {index_bytes / 2**20:.1f} MiB: {ratio:.2f}x (target < 2.0) {mark(ratio < 2)}")


async def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        os.environ["TAVRELIN_CONFIG_DIR"] = str(Path(__file__).resolve().parents[1] / "examples" / "host" / "config")
        AppConfig.load_dict({"auth": {"rebuild_auth_rule": True},
                             "databases": {"Auth": {"url": f"sqlite+aiosqlite:///{folder}/auth.db", "pool": "null"}}})
        keeper = PermissionEngine()
        await keeper.check_table()
        enforcers = await load_sizes(keeper)
        report_requests(await measure_requests(keeper, enforcers), enforcers)
        await measure_start_up(keeper)
        await measure_memory(keeper)
        await DatabaseEngine.dispose_all()


if __name__ == "__main__":
    asyncio.run(main())
