"""Enumeration look-ups over HTTP, for the selects and cascades of front-end forms.

    GET  /choices/{schema_name}   the active enumeration fields of the schema
    POST /choices/{schema_name}   the values of chosen fields; body: {"key": [...], "pid": [...], "name": [...]}

The tables live in the "Default" database. On first use they are created, with a small "demo"
schema (a province -> city cascade), so that ``make serve`` has something to show:

    curl localhost:8000/choices/demo
    curl -X POST localhost:8000/choices/demo -H 'content-type: application/json' \\
         -d '{"key": ["province", "city"], "pid": ["-1", "zj"]}'
"""

from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator
from typing import Any, cast

from fastapi import APIRouter, Depends
from sqlalchemy import Table
from sqlalchemy.ext.asyncio import AsyncEngine
from sqlmodel import SQLModel, select

from tavrelin_core import AsyncSession, DatabaseEngine
from tavrelin_meta.generate.entity_table.meta_schema import MetaSchema
from tavrelin_meta.generate.entity_table.sys_enum_field import EnumField, EnumValues
from tavrelin_meta.schema.enum import ChoiceLookupRequest
from tavrelin_meta.tools.choice_lookup import ChoiceLookup

DATABASE = "Default"
TABLES = [cast(Table, getattr(model, "__table__")) for model in (MetaSchema, EnumField, EnumValues)]
DEMO: dict[tuple[str, str], list[tuple[str, str, str | None]]] = {
    ("province", "省份"): [("浙江", "zj", None), ("江苏", "js", None)],
    ("city", "城市"): [("杭州", "hz", "zj"), ("宁波", "nb", "zj"), ("南京", "nj", "js")],
}

_prepared: set[str] = set()
_prepare_lock = asyncio.Lock()


async def _prepare(engine: AsyncEngine) -> None:
    async with engine.begin() as connection:
        await connection.run_sync(SQLModel.metadata.create_all, tables=TABLES)
    async with AsyncSession(engine) as db:
        if (await db.exec(select(MetaSchema).where(MetaSchema.schema_name == "demo"))).first():
            return
        schema = MetaSchema(schema_name="demo", comment="示例")
        db.add(schema)
        await db.flush()
        assert schema.meta_schema_id is not None  # numbered by the flush
        for (field_name, field_label), values in DEMO.items():
            field = EnumField(meta_schema_id=schema.meta_schema_id, field_name=field_name, field_label=field_label)
            db.add(field)
            await db.flush()
            assert field.enum_field_id is not None
            for label, value, parent in values:
                db.add(
                    EnumValues(enum_field_id=field.enum_field_id, enum_label=label, enum_value=value, enum_pid=parent)
                )
        await db.commit()


async def get_session() -> AsyncIterator[AsyncSession]:
    engine = DatabaseEngine().get_async_engine(DATABASE)
    url = str(engine.url)
    if url not in _prepared:
        async with _prepare_lock:
            if url not in _prepared:
                await _prepare(engine)
                _prepared.add(url)
    async with AsyncSession(engine) as db:
        yield db


router = APIRouter(prefix="/choices", tags=["choices"])


@router.get("/{schema_name}")
async def schema_fields(schema_name: str, db: AsyncSession = Depends(get_session)) -> list[dict[str, Any]]:
    return await ChoiceLookup.query_schema(schema_name=schema_name, db=db)


@router.post("/{schema_name}")
async def field_values(
    schema_name: str, quest_request: ChoiceLookupRequest, db: AsyncSession = Depends(get_session)
) -> dict[str, list[dict[str, Any]]]:
    return await ChoiceLookup.query_field(db=db, schema_name=schema_name, quest_request=quest_request)
