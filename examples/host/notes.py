"""The example feature table ``note``, created, read, updated and deleted through RecordCrud.

The settings object binds the table to the database configuration "Default" (and to a schema
where that database has schemas); the table is created on first use. The host owns each
request's session and commits it; the tenant manager stamps every written note with the
caller's user and tenant and refuses notes of other tenants.
"""

from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator
from typing import Optional

from fastapi import APIRouter, Depends
from sqlalchemy import text
from sqlalchemy.ext.asyncio import AsyncEngine
from sqlmodel import Field, SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

from tavrelin_core import DatabaseEngine, MetaRegistryProfile
from tavrelin_core.services.record_crud import RecordCrud

ENGINE_NAME = "Default"

settings = MetaRegistryProfile(engine_name=ENGINE_NAME, schema_name="notes", router_path="/notes",
                               router_tags="notes")


class Note(settings.RegistryModel, table=True):
    __table_args__ = {"schema": settings.SchemaTable}

    id: Optional[int] = Field(default=None, primary_key=True)
    title: str
    body: str = ""
    tenant_id: Optional[int] = Field(default=None, index=True)
    updated_by: Optional[str] = None


class NoteCreate(SQLModel):
    title: str
    body: str = ""


class NoteUpdate(SQLModel):
    title: Optional[str] = None
    body: Optional[str] = None


class NoteOut(SQLModel):
    id: int
    title: str
    body: str
    tenant_id: Optional[int]
    updated_by: Optional[str]


_prepared: set[str] = set()
_prepare_lock = asyncio.Lock()


async def _create_table(engine: AsyncEngine) -> None:
    async with engine.begin() as conn:
        if settings.SchemaTable:
            await conn.execute(text(f'create schema if not exists "{settings.SchemaTable}"'))
        await conn.run_sync(settings.Registry.metadata.create_all)


async def get_session() -> AsyncIterator[AsyncSession]:
    engine = DatabaseEngine().get_async_engine(ENGINE_NAME)
    url = str(engine.url)
    if url not in _prepared:
        async with _prepare_lock:
            if url not in _prepared:
                await _create_table(engine)
                _prepared.add(url)
    async with AsyncSession(engine, expire_on_commit=False) as session:
        yield session


router = APIRouter(prefix=settings.RouterPath, tags=settings.RouterTags)


@router.post("", response_model=NoteOut)
async def create_note(payload: NoteCreate, db: AsyncSession = Depends(get_session)) -> Note:
    note = await RecordCrud.create(db, model_class=Note, create_model=payload)
    await db.commit()  # the key exists only once the row is written
    return note


@router.get("/{note_id}", response_model=NoteOut)
async def read_note(note_id: int, db: AsyncSession = Depends(get_session)) -> NoteOut:
    return await RecordCrud.read(db, note_id, model_class=Note, response_class=NoteOut)


@router.patch("/{note_id}", response_model=NoteOut)
async def update_note(note_id: int, payload: NoteUpdate, db: AsyncSession = Depends(get_session)) -> Note:
    note = await RecordCrud.update(db, note_id, model_class=Note, update_model=payload)
    await db.commit()
    return note


@router.delete("/{note_id}")
async def delete_note(note_id: int, db: AsyncSession = Depends(get_session)) -> dict:
    deleted = await RecordCrud.delete(db, note_id, model_class=Note)
    await db.commit()
    return {"deleted": deleted}
