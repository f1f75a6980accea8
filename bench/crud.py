"""Create, read, update and delete 10k rows: RecordCrud against hand-written session code.

Both sides take the same steps (schema check, validation, tenant stamp and check,
add/get/delete) with the same session handling: one session per side and phase, a commit
after every chunk of a writing phase (as a handler commits its request). Within a phase the
two sides alternate row by row and commit by commit, so load on the machine hits both alike.
Printed per database and phase: the phase totals with their commits and their ratio
RecordCrud / hand (the figure held against the target), and as a closer look the median time
of one operation on each side with the median of the per-row ratios.

PostgreSQL: TAVRELIN_BENCH_PG_URL (postgresql+asyncpg://...), else a throwaway server like the
test suite's. Options: --rows N, --chunk N, --only sqlite|postgres.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

from sqlalchemy.ext.asyncio import create_async_engine
from sqlalchemy.pool import NullPool
from sqlmodel import Field, SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

from tavrelin_core import AppConfig
from tavrelin_core.exception.fault_types import DataNotFoundException
from tavrelin_core.services.record_crud import RecordCrud
from tavrelin_core.tools.caller_identity import CallerIdentity, set_caller_identity
from tavrelin_core.tools.tenant_manager import TenantManager

PHASES = ("create", "read", "update", "delete")


class BenchRow(SQLModel, table=True):
    __tablename__ = "bench_row"
    id: int | None = Field(default=None, primary_key=True)
    name: str
    qty: int = 0
    tenant_id: int | None = None
    updated_by: str | None = None


class BenchRowUpdate(SQLModel):
    name: str | None = None
    qty: int | None = None


class BenchRowOut(SQLModel):
    id: int | None = None
    name: str
    qty: int


# ---------------------------------------------------------------- hand-written side


def _reset_schema(db, model):
    if db.bind.dialect.name == "sqlite":
        model.__table__.schema = None


def _payload(data):
    return data if isinstance(data, dict) else data.model_dump(exclude_unset=True)


def _missing(model, primary_id, message):
    raise DataNotFoundException(
        message=f"{message}「{model.__name__}」,请确认 primary_id 真实存在",
        model_class=model.__name__,
        primary_field="id",
        primary_id=primary_id,
    )


async def _load(db, primary_id, message):
    _reset_schema(db, BenchRow)
    row = await db.get(BenchRow, primary_id)
    TenantManager.check_permission(row)
    if not row:
        _missing(BenchRow, primary_id, message)
    return row


async def hand_create(db, data):
    _reset_schema(db, BenchRow)
    row = BenchRow.model_validate(_payload(data))
    TenantManager.set_field_with_user_and_tenant(row)
    db.add(row)
    return row


async def hand_read(db, primary_id):
    row = await _load(db, primary_id, "要读取的数据不存在")
    return BenchRowOut.model_validate(row)


async def hand_update(db, primary_id, changes):
    row = await _load(db, primary_id, "要更新的数据不存在")
    fields = BenchRow.model_fields
    for key, value in _payload(changes).items():
        if key in fields:
            setattr(row, key, value)
    TenantManager.set_field_with_user_and_tenant(row)
    db.add(row)
    return row


async def hand_delete(db, primary_id):
    row = await _load(db, primary_id, "要删除的数据不存在")
    await db.delete(row)
    return True


HAND = {
    "create": hand_create,
    "read": hand_read,
    "update": hand_update,
    "delete": hand_delete,
}

# ---------------------------------------------------------------- RecordCrud side

LIBRARY = {
    "create": lambda db, data: RecordCrud.create(db, model_class=BenchRow, create_model=data),
    "read": lambda db, key: RecordCrud.read(db, key, model_class=BenchRow, response_class=BenchRowOut),
    "update": lambda db, key, changes: RecordCrud.update(db, key, model_class=BenchRow, update_model=changes),
    "delete": lambda db, key: RecordCrud.delete(db, key, model_class=BenchRow),
}


# ---------------------------------------------------------------- interleaved run

SIDES = {"library": LIBRARY, "hand": HAND}


async def fresh_table(engine):
    async with engine.begin() as conn:
        await conn.run_sync(SQLModel.metadata.drop_all)
        await conn.run_sync(SQLModel.metadata.create_all)


CHANGE = BenchRowUpdate(qty=7)


async def one_operation(phase, ops, db, key, i):
    if phase == "create":
        return await ops["create"](db, {"name": f"row {i}", "qty": i})
    if phase == "read":
        return await ops["read"](db, key)
    if phase == "update":
        return await ops["update"](db, key, CHANGE)
    return await ops["delete"](db, key)


def alternating(n):
    return list(SIDES) if n % 2 == 0 else list(reversed(SIDES))


async def interleaved(engines, rows, chunk):
    """All four phases; each side has its own session per phase and commits after every chunk
    of a writing phase. The sides alternate row by row (and commit by commit), each operation
    timed on its own. Returns per side and phase the seconds of every operation and of every
    commit."""
    for engine in set(engines.values()):
        await fresh_table(engine)
    timings = {side: {phase: ([], []) for phase in PHASES} for side in SIDES}
    keys = {side: [None] * rows for side in SIDES}
    for phase in PHASES:
        sessions = {side: AsyncSession(engines[side], expire_on_commit=False) for side in SIDES}
        made = {side: [] for side in SIDES}
        for n, first in enumerate(range(0, rows, chunk)):
            for i in range(first, min(first + chunk, rows)):
                for side in alternating(i):
                    started = time.perf_counter()
                    row = await one_operation(phase, SIDES[side], sessions[side], keys[side][i], i)
                    timings[side][phase][0].append(time.perf_counter() - started)
                    made[side].append(row)
            if phase != "read":
                for side in alternating(n):
                    started = time.perf_counter()
                    await sessions[side].commit()
                    timings[side][phase][1].append(time.perf_counter() - started)
        for db in sessions.values():
            await db.close()
        if phase == "create":
            keys = {side: [row.id for row in made[side]] for side in SIDES}
    return timings


async def bench_database(label, urls, rows, chunk):
    engines = {side: create_async_engine(url, poolclass=NullPool) for side, url in urls.items()}
    try:
        await interleaved(engines, min(rows, 4 * chunk), chunk)  # warm-up, not counted
        gc.collect()
        timings = await interleaved(engines, rows, chunk)
    finally:
        for engine in set(engines.values()):
            await engine.dispose()
    print(f"\n{label}: {rows} rows, commits every {chunk} rows; sides alternating row by row")
    print(f"  {'':<8}{'total s, commits included':>32}{'':>8}{'median µs per operation':>30}{'per-row':>9}")
    print(f"  {'phase':<8}{'RecordCrud':>16}{'hand':>16}{'ratio':>8}{'RecordCrud':>15}{'hand':>15}{'ratio':>9}")
    worst = [0.0, 0.0]
    for phase in PHASES:
        (lib_ops, lib_commits), (hand_ops, hand_commits) = timings["library"][phase], timings["hand"][phase]
        # Each row's two operations ran back to back, so their ratio is free of drift in load.
        paired = statistics.median(lib / hand for lib, hand in zip(lib_ops, hand_ops))
        lib_total, hand_total = sum(lib_ops) + sum(lib_commits), sum(hand_ops) + sum(hand_commits)
        worst = [max(worst[0], lib_total / hand_total), max(worst[1], paired)]
        print(
            f"  {phase:<8}{lib_total:>16.3f}{hand_total:>16.3f}{lib_total / hand_total:>8.3f}"
            f"{statistics.median(lib_ops) * 1e6:>15.1f}{statistics.median(hand_ops) * 1e6:>15.1f}{paired:>9.3f}"
        )
    return worst


def postgres_url():
    url = os.environ.get("TAVRELIN_BENCH_PG_URL")
    if url:
        return url, None
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
    from support.postgres import PostgresServer

    server = PostgresServer(database="bench")
    server.start()
    return server.url(), server


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--chunk", type=int, default=100, help="rows per commit")
    parser.add_argument("--only", choices=("sqlite", "postgres"))
    options = parser.parse_args()

    AppConfig.load_dict({"auth": {"tenant": {"enabled": True}}})
    set_caller_identity(CallerIdentity("bench", 1, True))
    worst = {}
    with tempfile.TemporaryDirectory() as folder:
        if options.only in (None, "sqlite"):
            # One file per side: SQLite locks the whole file, and both sides keep a session open.
            urls = {side: f"sqlite+aiosqlite:///{Path(folder) / side}.db" for side in SIDES}
            worst["SQLite"] = asyncio.run(bench_database("SQLite", urls, options.rows, options.chunk))
        if options.only in (None, "postgres"):
            url, server = postgres_url()
            try:
                urls = {side: url for side in SIDES}  # one table, disjoint rows
                worst["PostgreSQL"] = asyncio.run(bench_database("PostgreSQL", urls, options.rows, options.chunk))
            finally:
                if server is not None:
                    server.stop()
    print("\nworst phase ratio (target <= 1.05): " + ", ".join(f"{label} {w[0]:.3f}" for label, w in worst.items()))
    print("worst per-row ratio: " + ", ".join(f"{label} {w[1]:.3f}" for label, w in worst.items()))


if __name__ == "__main__":
    main()
