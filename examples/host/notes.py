"""The example feature table ``note``, created, read, updated and deleted through RecordCrud.

The settings object binds the table and its router to the database configuration "Default"
(and to a schema where that database has schemas); the GuardedApi built from it takes its
prefix, tags and session from there. The routes leave the role check off; the caller's
identity, with its tenant, is bound by the host from the bearer token's user (see app.py), and
without one the tenant manager refuses the request. The tenant manager stamps every written
note with the caller's user and tenant and refuses notes of other tenants; the table is created
by the host's start-up (else on first use). The host commits each request's session.
"""

from __future__ import annotations

import asyncio
from typing import Annotated, Any, ClassVar

from fastapi import Depends
from sqlalchemy import text
from sqlmodel import Field, SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

from errors import BODY_ERRORS, error_responses
from limits import RowId, text_bound
from tavrelin_auth import GuardedApi
from tavrelin_core import DatabaseEngine, MetaRegistryProfile
from tavrelin_core.services.record_crud import RecordCrud

settings = MetaRegistryProfile(engine_name="Default", schema_name="notes", router_path="notes", router_tags="notes")


TITLE_LENGTH = 200
BODY_LENGTH = 10_000


class Note(settings.RegistryModel, table=True):
    __table_args__: ClassVar[dict[str, Any]] = {"schema": settings.SchemaTable}

    id: int | None = Field(default=None, primary_key=True)
    title: str = Field(max_length=TITLE_LENGTH)
    body: str = Field(default="", max_length=BODY_LENGTH)
    tenant_id: int | None = Field(default=None, index=True)
    updated_by: str | None = None


class NoteCreate(SQLModel):
    title: Annotated[str, text_bound(TITLE_LENGTH)]
    body: Annotated[str, text_bound(BODY_LENGTH)] = ""


class NoteUpdate(SQLModel):
    # Either may be left out of a change; neither may be set to null (only what is sent changes).
    title: Annotated[str, text_bound(TITLE_LENGTH)] = Field(default=None)
    body: Annotated[str, text_bound(BODY_LENGTH)] = Field(default=None)


class NoteOut(SQLModel):
    id: int
    title: str
    body: str
    tenant_id: int | None
    updated_by: str | None


_prepared: set[str] = set()
_prepare_lock = asyncio.Lock()


async def prepare_table() -> None:
    engine = DatabaseEngine().get_async_engine(settings.EngineName)
    url = str(engine.url)
    if url in _prepared:
        return
    async with _prepare_lock:
        if url not in _prepared:
            async with engine.begin() as conn:
                if settings.SchemaTable:
                    await conn.execute(text(f'create schema if not exists "{settings.SchemaTable}"'))
                await conn.run_sync(settings.Registry.metadata.create_all)
            _prepared.add(url)


# Without a login the tenant manager refuses (401, declared for the whole app); another
# tenant's note is refused (403).
router = GuardedApi(mete_config=settings, dependencies=[Depends(prepare_table)], responses=error_responses(422))
ONE_NOTE = error_responses(403, 404)


@router.post("", auth=False, response_model=NoteOut, responses=BODY_ERRORS)
async def create_note(payload: NoteCreate, db: AsyncSession = Depends(router.get_async_session)) -> Note:
    note = await RecordCrud.create(db, model_class=Note, create_model=payload)
    await db.commit()  # the key exists only once the row is written
    return note


@router.get("/{note_id}", auth=False, response_model=NoteOut, responses=ONE_NOTE)
async def read_note(note_id: RowId, db: AsyncSession = Depends(router.get_async_session)) -> NoteOut:
    return await RecordCrud.read(db, note_id, model_class=Note, response_class=NoteOut)


@router.patch("/{note_id}", auth=False, response_model=NoteOut, responses={**ONE_NOTE, **BODY_ERRORS})
async def update_note(
    note_id: RowId, payload: NoteUpdate, db: AsyncSession = Depends(router.get_async_session)
) -> Note:
    note = await RecordCrud.update(db, note_id, model_class=Note, update_model=payload)
    await db.commit()
    return note


@router.delete("/{note_id}", auth=False, responses=ONE_NOTE)
async def delete_note(note_id: RowId, db: AsyncSession = Depends(router.get_async_session)) -> dict[str, bool]:
    deleted = await RecordCrud.delete(db, note_id, model_class=Note)
    await db.commit()
    return {"deleted": deleted}
