"""The library's public use as the tests make it, for mypy --strict (never run, never collected):
every call must type-check, and assert_type pins what a type checker infers from the stubs."""

from __future__ import annotations

from collections.abc import Callable, Coroutine
from typing import Any, assert_type

from casbin import AsyncEnforcer  # type: ignore[import-untyped]
from fastapi import FastAPI
from pydantic import BaseModel
from sqlmodel import Field, SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

from tavrelin_app.meta import load_meta_config
from tavrelin_app.router import load_router
from tavrelin_auth import GuardedApi
from tavrelin_auth.engine.policy_keeper import PermissionEngine
from tavrelin_core import MetaRegistryProfile, ServiceError
from tavrelin_core.exception.fault_types import (
    AuthError,
    DataNotFoundException,
    PermError,
    TavrelinException,
    ValidError,
)
from tavrelin_core.services.record_crud import RecordCrud
from tavrelin_core.tools.caller_identity import CallerIdentity, get_caller_identity, set_caller_identity
from tavrelin_generic.services.model_listing import ModelListing
from tavrelin_meta.schema.enum import ChoiceLookupRequest
from tavrelin_meta.tools.choice_lookup import ChoiceLookup
from tavrelin_meta.tools.scaffold_writer import ScaffoldWriter


class Order(SQLModel, table=True):
    id: int | None = Field(default=None, primary_key=True)
    name: str


class OrderOut(BaseModel):
    id: int | None = None
    name: str


def errors() -> list[TavrelinException]:
    made = [
        TavrelinException(code=418, message="teapot", errors={"why": "tea"}),
        ValidError(fields=["name"], errors=["required"]),
        AuthError("who are you"),
        PermError("not yours", errors=None),
        ServiceError(message="down"),
        DataNotFoundException(model_class="Order", primary_id=7, primary_field="id"),
    ]
    assert_type(made[0].code, int)
    assert_type(made[0].message, str)
    return made


def identity() -> str | None:
    set_caller_identity(CallerIdentity("alice", 1, True))
    return get_caller_identity().username


async def crud(db: AsyncSession) -> None:
    created = await RecordCrud.create(db, model_class=Order, create_model={"name": "tea"})
    assert_type(created, Order)
    assert_type(await RecordCrud.read(db, 1, model_class=Order), Order)
    assert_type(await RecordCrud.read(db, 1, model_class=Order, response_class=OrderOut), OrderOut)
    assert_type(await RecordCrud.db_get(db, 1, model_class=Order), Order | None)
    updated = await RecordCrud.update(db, 1, model_class=Order, update_model={"name": "coffee"})
    assert_type(updated, Order)
    assert_type(await RecordCrud.delete(db, 1, model_class=Order), bool)
    assert_type(RecordCrud.get_primary_key_name(Order), str | list[str] | None)


def listing(payload: list[dict[str, Any]]) -> list[OrderOut]:
    return ModelListing.get_model_list(payload, OrderOut)


settings = MetaRegistryProfile(engine_name="Default", schema_name="shop", router_path="shop", router_tags="shop")


# a table of the settings' own registry (mypy needs the plugin tavrelin_core.mypy_plugin for it)
class Shelf(settings.RegistryModel, table=True):
    __table_args__ = {"schema": settings.SchemaTable}
    id: int | None = Field(default=None, primary_key=True)
    label: str


assert_type(Shelf(label="tea").label, str)
assert_type(settings.SchemaTable, str | None)
orders = GuardedApi(default_role="admin", auth_role="admin", auth_obj="orders", mete_config=settings)


@orders.get("/orders/{order_id}", auth_act="read")
async def read_order(order_id: int) -> dict[str, int]:
    return {"id": order_id}


# the route decorators give back the handler unchanged
handler: Callable[[int], Coroutine[Any, Any, dict[str, int]]] = read_order
rules: dict[str, dict[str, list[str]]] = GuardedApi.permission_rules


async def start_up(app: FastAPI) -> AsyncEnforcer:
    load_router(app)
    await load_meta_config()
    keeper = PermissionEngine()
    await keeper.check_table()
    return keeper.get_async_enforcer()


async def generate(db: AsyncSession) -> dict[str, str]:
    writer = ScaffoldWriter(db)
    await writer.render_schema("shop")
    ScaffoldWriter.comment_vue_file("page.vue")
    return await writer.render_table("shop", "order", ["vue", "entity"])


async def choices(db: AsyncSession, request: ChoiceLookupRequest) -> dict[str, Any]:
    fields = await ChoiceLookup.query_schema(schema_name="shop", db=db)
    assert_type(fields, list[Any])
    return await ChoiceLookup.query_field(db=db, schema_name="shop", quest_request=request)
