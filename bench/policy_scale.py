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

Then the policy's changes, at each size, on the size's own SQLite database, without and with
auto-save, interleaved round by round: one add, a batch of 100 adds (add_policies), one remove of
a rule in the middle of the list, and one filtered removal of a subject's 10 rules followed by
the first permission check after it (the check that takes the removed rules out of the index).
An add and a batch should cost the same at 100,000 rules as at 10. A removal cannot: the list
shifts the rules behind the removed one, and casbin's filtered removal goes through every rule
and builds a new list; so each prints its ratio against 10 rules beside that floor, measured in
the same run (the cost at 10 rules plus what the shift, or casbin's own call, adds at the size).

Then the first guarded request after a start-up as the example host makes it (load the policy,
then AuthService.build_policy_index) against a steady request; beside it the bare application's
first request after the same start-up, which shows what any first request pays after a load
(caches the load has swept). At 100,000 rules: casbin's load time against the index's build
time, and the memory that each holds (tracemalloc, a separate load).
"""

from __future__ import annotations

import asyncio
import gc
import inspect
import itertools
import os
import statistics
import tempfile
import time
import tracemalloc
from collections import defaultdict
from collections.abc import Awaitable, MutableMapping
from pathlib import Path
from typing import Any

import casbin  # type: ignore[import-untyped]
from casbin_async_sqlalchemy_adapter import Adapter  # type: ignore[import-untyped]
from fastapi import APIRouter, Depends, FastAPI, Request
from fastapi.responses import JSONResponse
from sqlalchemy import delete, insert

from tavrelin_auth.auth.guarded_api import GuardedApi
from tavrelin_auth.engine.policy_keeper import PermissionEngine
from tavrelin_auth.entity_table.t_auth_rule import AuthRule
from tavrelin_auth.services import policy_index
from tavrelin_auth.services.auth_service import AuthService
from tavrelin_core.config.app_config import AppConfig
from tavrelin_core.engine.database_engine import DatabaseEngine
from tavrelin_core.exception.fault_types import PermError, TavrelinException

SIZES = (10, 1_000, 100_000)
ROUNDS = 7
GUARDED_PER_ROUND = 200
PEER_PER_ROUND = {10: 200, 1_000: 20, 100_000: 1}  # casbin's enforce costs about 5 µs a rule
BUILDS = 3
CHANGE_ROUNDS = 5
CHANGES_PER_ROUND = {"add": 20, "batch": 3, "remove": 20, "filtered": 2}
FIRST_REQUESTS = {10: 5, 1_000: 5, 100_000: 3}  # start-ups per size (a load of 100,000 rules takes seconds)
TENANT_RULES = [
    ("g", "alice", "acme:admin"),
    ("g", "acme:admin", "acme:staff"),
    ("p", "acme:staff", "acme:items", "read"),
    ("p", "acme:admin", "acme:items", "write"),
]
ACTIONS = ["read", "write", "list", "create", "update", "delete", "export", "import", "audit"]

Rule = tuple[str, ...]
Enforcer = Any  # casbin.AsyncEnforcer, which ships no types
Times = dict[tuple[Any, ...], list[float]]
Medians = dict[tuple[Any, ...], float]


class User:
    name = username = "alice"


async def in_memory_user() -> type[User]:
    return User


def point_user_marker_at_memory() -> Any:
    """The Depends marker of GuardedApi's user parameter, redirected (bench-only rewiring)."""
    marker = inspect.signature(GuardedApi._role_checker).parameters["user"].default
    object.__setattr__(marker, "dependency", in_memory_user)  # frozen dataclass
    return marker


USER_MARKER = point_user_marker_at_memory()


def other_tenants(count: int) -> list[Rule]:
    """Blocks of 100 rules: two roles, nine users, ten objects with nine actions."""
    rules: list[Rule] = []
    tenant = 0
    while len(rules) < count:
        name = f"t{tenant}"
        rules.append(("g", f"{name}:admin", f"{name}:staff"))
        rules += [("g", f"{name}:user{k}", f"{name}:{'admin' if k % 3 == 0 else 'staff'}") for k in range(9)]
        rules += [
            ("p", f"{name}:{'admin' if i % 2 else 'staff'}", f"{name}:obj{i // 9}", ACTIONS[i % 9]) for i in range(90)
        ]
        tenant += 1
    return rules[:count]


def policy_of(size: int) -> list[Rule]:
    return other_tenants(size - len(TENANT_RULES)) + TENANT_RULES


def database(size: int) -> str:
    """The "Auth" database holds the largest policy (PermissionEngine's own); each other size has one."""
    return "Auth" if size == SIZES[-1] else f"Auth{size}"


async def store(rules: list[Rule], name: str = "Auth") -> None:
    table = AuthRule.__table__  # type: ignore[attr-defined]  # SQLModel leaves it out of its types
    columns = ("ptype", "v0", "v1", "v2")
    async with DatabaseEngine().get_async_engine(name).begin() as connection:
        await connection.execute(delete(table))
        rows = [dict(zip(columns, rule + (None,) * (4 - len(rule)))) for rule in rules]
        for start in range(0, len(rows), 10_000):
            await connection.execute(insert(table), rows[start : start + 10_000])


def enforcer_like_the_engines(adapter: Any) -> Enforcer:
    model = str(Path(os.environ["TAVRELIN_CONFIG_DIR"]) / "casbin" / "model.conf")
    enforcer = casbin.AsyncEnforcer(model=model, adapter=adapter)
    enforcer.enable_auto_save(True)
    enforcer.enable_auto_build_role_links(True)
    return enforcer


def first_check(enforcer: Enforcer) -> float:
    """Seconds the first question after a load takes: it builds the index."""
    start = time.perf_counter()
    assert policy_index.allows(enforcer, "alice", "acme:items", "read") is True
    return time.perf_counter() - start


# ---- the applications
async def render_error(request: Request, exc: Exception) -> JSONResponse:
    assert isinstance(exc, TavrelinException)
    return JSONResponse(status_code=exc.code, content={"message": exc.message})


def application(router: APIRouter) -> FastAPI:
    app = FastAPI()
    app.add_exception_handler(TavrelinException, render_error)
    app.include_router(router)
    return app


async def item(item_id: int) -> dict[str, int]:
    return {"item": item_id}


def guarded_app() -> FastAPI:
    router = GuardedApi(auth_role="acme:staff", auth_obj="acme:items", prefix="/api")
    router.get("/items/{item_id}", auth_act="read")(item)
    router.delete("/items/{item_id}", auth_act="purge")(item)
    return application(router)


def casbin_enforce(act: str) -> Any:
    async def dependency(user: Any = USER_MARKER) -> None:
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


async def receive() -> MutableMapping[str, Any]:
    return {"type": "http.request", "body": b"", "more_body": False}


def scope(method: str) -> dict[str, Any]:
    path = "/api/items/7"
    return {
        "type": "http",
        "asgi": {"version": "3.0"},
        "http_version": "1.1",
        "method": method,
        "scheme": "http",
        "path": path,
        "raw_path": path.encode(),
        "root_path": "",
        "query_string": b"",
        "headers": [(b"host", b"bench")],
        "client": ("127.0.0.1", 1),
        "server": ("bench", 80),
    }


SCOPES = {"allowed": scope("GET"), "refused": scope("DELETE")}


async def call(app: FastAPI, kind: str) -> int:
    status = 0

    async def send(message: MutableMapping[str, Any]) -> None:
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


def service_time(enforcer: Enforcer, request: tuple[str, str, str], count: int = 2000) -> float:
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
async def load_sizes(keeper: PermissionEngine) -> dict[int, Enforcer]:
    enforcers = {}
    for size in SIZES:
        if size == SIZES[-1]:
            enforcer = keeper.get_async_enforcer()
        else:
            adapter = Adapter(engine=DatabaseEngine().get_async_engine(database(size)), db_class=AuthRule)
            await adapter.create_table()
            enforcer = enforcer_like_the_engines(adapter)
        await store(policy_of(size), database(size))
        await enforcer.load_policy()
        first_check(enforcer)
        enforcers[size] = enforcer
    return enforcers


async def measure_requests(
    keeper: PermissionEngine, enforcers: dict[int, Enforcer], apps: dict[str, FastAPI]
) -> Medians:
    for size, enforcer in enforcers.items():
        keeper._enforcer = enforcer
        for name, app in apps.items():
            for kind, expected in (("allowed", 200), ("refused", 200 if name == "bare" else 403)):
                status = await call(app, kind)
                assert status == expected, f"{name} {kind} at {size} rules: status {status}"
    times: Times = {(name, kind, size): [] for name in apps for kind in SCOPES for size in SIZES}
    for round_number in range(ROUNDS):
        sizes = SIZES[round_number % 3 :] + SIZES[: round_number % 3]
        for size in sizes:
            keeper._enforcer = enforcers[size]
            for kind in SCOPES:
                times["guarded", kind, size].append(await mean_time(apps["guarded"], kind, GUARDED_PER_ROUND))
                times["bare", kind, size].append(await mean_time(apps["bare"], kind, GUARDED_PER_ROUND))
                times["peer", kind, size].append(await mean_time(apps["peer"], kind, PEER_PER_ROUND[size]))
    keeper._enforcer = enforcers[SIZES[-1]]
    return {key: statistics.median(values) for key, values in times.items()}


def report_requests(median: Medians, enforcers: dict[int, Enforcer]) -> None:
    print(f"guarded request, µs (median of {ROUNDS} interleaved rounds)")
    print(f"{'rules':>9} {'kind':8} {'guarded':>9} {'peer':>11} {'peer/guarded':>13} {'bare':>7} {'index':>7}")
    for size in SIZES:
        for kind, request in (
            ("allowed", ("alice", "acme:items", "read")),
            ("refused", ("alice", "acme:items", "purge")),
        ):
            guarded, peer = median["guarded", kind, size], median["peer", kind, size]
            ratio = peer / guarded
            verdict = f"  >10x {mark(ratio > 10)}" if size >= 1_000 else ""
            print(
                f"{size:>9,} {kind:8} {guarded:9.1f} {peer:11.1f} {ratio:12.1f}x {median['bare', kind, size]:7.1f} "
                f"{service_time(enforcers[size], request):7.2f}{verdict}"
            )
    for kind in SCOPES:
        ratio = median["guarded", kind, SIZES[-1]] / median["guarded", kind, SIZES[0]]
        print(
            f"{kind}: guarded at {SIZES[-1]:,} / at {SIZES[0]} rules: {ratio:.3f}x (target <= 1.2) {mark(ratio <= 1.2)}"
        )


async def measure_changes(enforcers: dict[int, Enforcer]) -> Times:
    """Seconds of each change, by (change, auto-save, size), and of the list's own shift by
    ("shift", size). Each change is made at the three sizes in turn (the order rotating), so
    that the disk's and the machine's moods reach all three alike."""
    times: Times = defaultdict(list)
    names = itertools.count()
    clock = time.perf_counter

    async def timed(key: tuple[Any, ...], change: Awaitable[bool]) -> None:
        start = clock()
        assert await change
        times[key].append(clock() - start)

    for saving in (False, True):
        for enforcer in enforcers.values():
            enforcer.enable_auto_save(saving)
        for round_number in range(CHANGE_ROUNDS):
            sizes = SIZES[round_number % 3 :] + SIZES[: round_number % 3]
            added = defaultdict(list)
            for _ in range(CHANGES_PER_ROUND["add"]):
                for size in sizes:
                    rule = ["bench:adder", f"bench:obj{next(names)}", "read"]
                    await timed(("add", saving, size), enforcers[size].add_policy(*rule))
                    added[size].append(rule)
            for _ in range(CHANGES_PER_ROUND["batch"]):
                for size in sizes:
                    batch = [["bench:batch", f"bench:obj{next(names)}", "read"] for _ in range(100)]
                    await timed(("batch", saving, size), enforcers[size].add_policies(batch))
                    added[size] += batch
            for size in sizes:
                await enforcers[size].remove_policies(added[size])
            for _ in range(CHANGES_PER_ROUND["remove"]):
                for size in sizes:
                    policy = enforcers[size].get_policy()
                    rule = list(policy[len(policy) // 2])
                    await timed(("remove", saving, size), enforcers[size].remove_policy(*rule))
                    await enforcers[size].add_policy(*rule)  # back, at the end
            for _ in range(CHANGES_PER_ROUND["filtered"]):
                for size in sizes:
                    enforcer, subject = enforcers[size], f"bench:gone{next(names)}"
                    await enforcer.add_policies([[subject, f"bench:obj{i}", "read"] for i in range(10)])
                    start = clock()
                    assert await enforcer.remove_filtered_policy(0, subject)
                    called = clock()
                    assert policy_index.allows(enforcer, "alice", "acme:items", "read") is True
                    times["filtered", saving, size].append(clock() - start)
                    times["filtered call", saving, size].append(called - start)
            if not saving:
                for size in sizes:
                    times["shift", size].append(list_shift(enforcers[size].get_policy()))
    for enforcer in enforcers.values():
        enforcer.enable_auto_save(True)
    return times


def list_shift(policy: list[Any], count: int = 200) -> float:
    """Seconds the list itself takes to shift its rules for a removal in its middle."""
    plain = list(policy)
    middle = len(plain) // 2
    rule = plain[middle]
    start = time.perf_counter()
    for _ in range(count):
        del plain[middle]
        plain.insert(middle, rule)
    return (time.perf_counter() - start) / count / 2


def report_changes(times: Times) -> None:
    median = {key: statistics.median(values) for key, values in times.items()}
    per_round = ", ".join(f"{count} {change}" for change, count in CHANGES_PER_ROUND.items())
    print(f"policy changes on SQLite, µs (median of {CHANGE_ROUNDS} interleaved rounds of {per_round})")
    print(
        f"{'rules':>9} {'auto-save':9} {'add':>9} {'batch 100':>10} {'remove':>9} {'filtered+check':>15} {'casbin filter':>14}"
    )
    for saving in (False, True):
        for size in SIZES:
            row = [
                median[change, saving, size] * 1e6 for change in ("add", "batch", "remove", "filtered", "filtered call")
            ]
            print(
                f"{size:>9,} {'on' if saving else 'off':9} {row[0]:9.1f} {row[1]:10.1f} {row[2]:9.1f} {row[3]:15.1f} {row[4]:14.1f}"
            )
    small, large = SIZES[0], SIZES[-1]
    for saving in (False, True):
        setting = f"auto-save {'on' if saving else 'off'}"
        for change, name in (("add", "one add"), ("batch", "a batch of 100 adds")):
            ratio = median[change, saving, large] / median[change, saving, small]
            print(
                f"{name}, {setting}: at {large:,} / at {small} rules: {ratio:.3f}x (target <= 1.2) {mark(ratio <= 1.2)}"
            )
        at_small = median["remove", saving, small]
        floor = (at_small + median["shift", large] - median["shift", small]) / at_small
        ratio = median["remove", saving, large] / at_small
        print(
            f"one remove, {setting}: at {large:,} / at {small} rules: {ratio:.2f}x; "
            f"floor set by the list's own shift ({median['shift', large] * 1e6:.1f} µs): {floor:.2f}x"
        )
        at_small = median["filtered", saving, small]
        floor = (at_small + median["filtered call", saving, large] - median["filtered call", saving, small]) / at_small
        ratio = median["filtered", saving, large] / at_small
        print(
            f"one filtered remove and the check after it, {setting}: at {large:,} / at {small} rules: {ratio:.1f}x; "
            f"floor set by casbin's own call: {floor:.1f}x"
        )


async def start_up(keeper: PermissionEngine, enforcer: Enforcer) -> tuple[float, float]:
    """A start-up as the example host makes it: the policy loaded, then the index built ahead of
    requests; the seconds of each."""
    keeper._enforcer = enforcer
    start = time.perf_counter()
    await enforcer.load_policy()
    loaded = time.perf_counter()
    AuthService.build_policy_index()
    return loaded - start, time.perf_counter() - loaded


def sweep_caches() -> None:
    """Writes 64 MiB, as a load does: the processor's caches hold none of a request's data after."""
    bytearray(b"\x01") * (64 << 20)


async def measure_start_up(
    keeper: PermissionEngine, enforcers: dict[int, Enforcer], apps: dict[str, FastAPI], median: Medians
) -> None:
    """The first request after a start-up against a steady one, beside the floor: a request after
    the caches were swept without a start-up. At the largest size, casbin's load against the build."""
    app = apps["guarded"]
    firsts: Times = defaultdict(list)
    loads, builds = [], []

    async def one_request() -> float:
        start = time.perf_counter_ns()
        assert await call(app, "allowed") == 200
        return (time.perf_counter_ns() - start) / 1e3

    for size in SIZES:
        for _ in range(FIRST_REQUESTS[size]):
            load, build = await start_up(keeper, enforcers[size])
            if size == SIZES[-1]:
                loads.append(load)
                builds.append(build)
            firsts["start-up", size].append(await one_request())
        for _ in range(5):
            sweep_caches()
            firsts["swept", size].append(await one_request())
    keeper._enforcer = enforcers[SIZES[-1]]
    print("first request after start-up (the policy loaded, then AuthService.build_policy_index), µs")
    print(f"{'rules':>9} {'first':>9} {'steady':>9} {'first/steady':>13} {'floor: after a sweep of the caches':>36}")
    for size in SIZES:
        first, steady = statistics.median(firsts["start-up", size]), median["guarded", "allowed", size]
        swept = statistics.median(firsts["swept", size])
        print(
            f"{size:>9,} {first:9.1f} {steady:9.1f} {first / steady:12.2f}x {swept:14.1f} µs = {swept / steady:.2f}x steady"
            f"  (target <= 1.2) {mark(first <= 1.2 * steady)}"
        )
    load, build = statistics.median(loads), statistics.median(builds)
    print(
        f"start-up at {SIZES[-1]:,} rules (median of {len(loads)}): casbin load {load * 1e3:.0f} ms, "
        f"index build {build * 1e3:.1f} ms: {build / load:.3f}x (target <= 1.0) {mark(build <= load)}"
    )


async def measure_memory(keeper: PermissionEngine) -> None:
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
    print(
        f"memory at {SIZES[-1]:,} rules (tracemalloc): casbin holds {casbin_bytes / 2**20:.1f} MiB, "
        f"the index {index_bytes / 2**20:.1f} MiB: {ratio:.2f}x (target < 2.0) {mark(ratio < 2)}"
    )


async def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        os.environ["TAVRELIN_CONFIG_DIR"] = str(Path(__file__).resolve().parents[1] / "examples" / "host" / "config")
        AppConfig.load_dict(
            {
                "auth": {"rebuild_auth_rule": True},
                "databases": {
                    database(size): {"url": f"sqlite+aiosqlite:///{folder}/auth{size}.db", "pool": "null"}
                    for size in SIZES
                },
            }
        )
        keeper = PermissionEngine()
        await keeper.check_table()
        enforcers = await load_sizes(keeper)
        apps = {"guarded": guarded_app(), "peer": peer_app(), "bare": bare_app()}
        median = await measure_requests(keeper, enforcers, apps)
        report_requests(median, enforcers)
        report_changes(await measure_changes(enforcers))
        await measure_start_up(keeper, enforcers, apps, median)
        await measure_memory(keeper)
        await DatabaseEngine.dispose_all()


if __name__ == "__main__":
    asyncio.run(main())
