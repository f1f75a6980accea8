"""Create, read, update and delete 10k rows: RecordCrud against hand-written session code.

Both sides take the same steps (schema check, validation, tenant stamp and check,
add/get/delete) with the same session handling: one session per side and phase, a commit
after every chunk of a writing phase (as a handler commits its request). Within a phase the
two sides alternate chunk by chunk, so load on the machine hits both alike. Printed per
database and phase: the median time per row of each side's chunks (commit included), the
phase totals, and the ratios RecordCrud / hand.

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
from typing import Optional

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
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str
    qty: int = 0
    tenant_id: Optional[int] = None
    updated_by: Optional[str] = None


class BenchRowUpdate(SQLModel):
    name: Optional[str] = None
    qty: Optional[int] = None


class BenchRowOut(SQLModel):
    id: Optional[int] = None
    name: str
    qty: int


# ---------------------------------------------------------------- hand-written side

def _reset_schema(db, model):
    if db.bind.dialect.name == "sqlite":
        model.__table__.schema = None


def _payload(data):
    return data if isinstance(data, dict) else data.model_dump(exclude_unset=True)


def _missing(model, primary_id, message):
    raise DataNotFoundException(message=f"{message}「{model.__name__}」,请确认 primary_id 真实存在",
                                model_class=model.__name__, primary_field="id", primary_id=primary_id)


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


async def run_chunk(phase, ops, db, keys, first):
    if phase == "create":
        return [await ops["create"](db, {"name": f"row {i}", "qty": i}) for i in range(first, first + len(keys))]
    if phase == "read":
        for key in keys:
            await ops["read"](db, key)
    elif phase == "update":
        change = BenchRowUpdate(qty=7)
        for key in keys:
            await ops["update"](db, key, change)
    else:
        for key in keys:
            await ops["delete"](db, key)
    return []


async def interleaved(engines, rows, chunk):
    """All four phases, each side in its own session per phase, chunks alternating between
    the sides; a writing chunk ends with its commit. Returns per side and phase the seconds
    of every chunk."""
    for engine in set(engines.values()):
        await fresh_table(engine)
    chunks = {side: {phase: [] for phase in PHASES} for side in SIDES}
    keys = {side: list(range(rows)) for side in SIDES}  # placeholders until created
    for phase in PHASES:
        sessions = {side: AsyncSession(engines[side], expire_on_commit=False) for side in SIDES}
        made = {side: [] for side in SIDES}
        for n, first in enumerate(range(0, rows, chunk)):
            order = list(SIDES) if n % 2 == 0 else list(reversed(SIDES))
            for side in order:
                db = sessions[side]
                started = time.perf_counter()
                made[side] += await run_chunk(phase, SIDES[side], db, keys[side][first:first + chunk], first)
                if phase != "read":
                    await db.commit()
                chunks[side][phase].append(time.perf_counter() - started)
        for db in sessions.values():
            await db.close()
        if phase == "create":
            keys = {side: [row.id for row in made[side]] for side in SIDES}
    return chunks


async def bench_database(label, urls, rows, chunk):
    engines = {side: create_async_engine(url, poolclass=NullPool) for side, url in urls.items()}
    try:
        await interleaved(engines, min(rows, 4 * chunk), chunk)  # warm-up, not counted
        gc.collect()
        chunks = await interleaved(engines, rows, chunk)
    finally:
        for engine in set(engines.values()):
            await engine.dispose()
    print(f"\n{label}: {rows} rows in chunks of {chunk}, sides alternating chunk by chunk")
    print(f"  {'phase':<8}{'median µs/row':>28}{'ratio':>8}{'total s':>30}{'ratio':>8}")
    print(f"  {'':<8}{'RecordCrud':>14}{'hand':>14}{'':>8}{'RecordCrud':>15}{'hand':>15}")
    worst = 0.0
    for phase in PHASES:
        lib = statistics.median(chunks["library"][phase]) / chunk * 1e6
        hand = statistics.median(chunks["hand"][phase]) / chunk * 1e6
        lib_total, hand_total = sum(chunks["library"][phase]), sum(chunks["hand"][phase])
        worst = max(worst, lib / hand)
        print(f"  {phase:<8}{lib:>14.1f}{hand:>14.1f}{lib / hand:>8.3f}"
              f"{lib_total:>15.3f}{hand_total:>15.3f}{lib_total / hand_total:>8.3f}")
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
    parser.add_argument("--chunk", type=int, default=100)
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
    print("\nworst ratio of medians: " + ", ".join(f"{label} {ratio:.3f}" for label, ratio in worst.items())
          + " (target <= 1.05)")


if __name__ == "__main__":
    main()
