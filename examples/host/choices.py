"""Enumeration look-ups over HTTP, for the selects and cascades of front-end forms.

    GET  /choices/{schema_name}   the active enumeration fields of the schema
    POST /choices/{schema_name}   the values of chosen fields; body: {"key": [...], "pid": [...], "name": [...]}

The tables live in the "Default" database. The host's start-up creates them (else the first
look-up does), with a small schema "regions" (a province -> city cascade), so that
``make serve`` has something to show:

    curl localhost:8000/choices/regions
    curl -X POST localhost:8000/choices/regions -H 'content-type: application/json' \\
         -d '{"key": ["province", "city"], "pid": ["-1", "zj"]}'

The schema has enumerations and no tables; the generator's demo schema (generate.py) is
another one, "demo". One look-up asks for at most ``max_choice_keys`` fields (limits.py).
"""

from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator
from typing import Annotated, Any, cast

from fastapi import APIRouter, Depends, Path
from pydantic import model_validator
from sqlalchemy import Table
from sqlalchemy.ext.asyncio import AsyncEngine
from sqlmodel import SQLModel, select

from errors import BODY_ERRORS, error_responses
from limits import limit, text_bound
from tavrelin_core import AsyncSession, DatabaseEngine
from tavrelin_meta.generate.entity_table.meta_schema import MetaSchema
from tavrelin_meta.generate.entity_table.sys_enum_field import EnumField, EnumValues
from tavrelin_meta.schema.enum import ChoiceLookupRequest
from tavrelin_meta.tools.choice_lookup import ChoiceLookup

DATABASE = "Default"
DEMO_SCHEMA = "regions"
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
        if (await db.exec(select(MetaSchema).where(MetaSchema.schema_name == DEMO_SCHEMA))).first():
            return
        schema = MetaSchema(schema_name=DEMO_SCHEMA, comment="地区")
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


async def prepare_tables() -> AsyncEngine:
    """The engine of the look-up tables, which hold the demo schema; prepared once per process
    (the host's start-up does it first, see demo_seed.py)."""
    engine = DatabaseEngine().get_async_engine(DATABASE)
    url = str(engine.url)
    if url not in _prepared:
        async with _prepare_lock:
            if url not in _prepared:
                await _prepare(engine)
                _prepared.add(url)
    return engine


async def get_session() -> AsyncIterator[AsyncSession]:
    engine = await prepare_tables()
    async with AsyncSession(engine) as db:
        yield db


# As long as the field names and values of the enumeration tables may be.
Text = Annotated[str, text_bound(100)]


class LookupRequest(ChoiceLookupRequest):
    """The look-up request, bounded: texts of at most 100 characters, at most ``max_choice_keys``
    keys (each key may cost a query of its own), and ``pid`` and ``name`` parallel to ``key``."""

    key: list[Text] | None = None
    pid: list[Text | None] | None = None
    name: list[Text] | None = None

    @model_validator(mode="after")
    def _bounded(self) -> LookupRequest:
        keys = len(self.key or ())
        most = limit("max_choice_keys")
        if keys > most:
            raise ValueError(f"at most {most} keys per look-up")
        # The look-up reads pid[i] for every key i, and name[i] when names are given.
        if self.pid is not None and len(self.pid) < keys:
            raise ValueError("pid needs an entry for every key")
        if self.name and len(self.name) < keys:
            raise ValueError("name needs an entry for every key")
        return self


router = APIRouter(prefix="/choices", tags=["choices"], responses=error_responses(422))
SchemaName = Annotated[Text, Path()]


@router.get("/{schema_name}")
async def schema_fields(schema_name: SchemaName, db: AsyncSession = Depends(get_session)) -> list[dict[str, Any]]:
    return await ChoiceLookup.query_schema(schema_name=schema_name, db=db)


@router.post("/{schema_name}", responses=BODY_ERRORS)
async def field_values(
    schema_name: SchemaName, quest_request: LookupRequest, db: AsyncSession = Depends(get_session)
) -> dict[str, list[dict[str, Any]]]:
    return await ChoiceLookup.query_field(db=db, schema_name=schema_name, quest_request=quest_request)
