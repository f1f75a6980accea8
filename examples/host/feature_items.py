"""A feature package of the example host: its routes are registered through GuardedApi.

The items routes need the "admin" role and the matching action on "items"; the report needs
the "viewer" role and "read" on "reports". Both routers name a default role, so every action
they register is collected in GuardedApi.permission_rules, from which the host seeds the policy.
"""

from __future__ import annotations

from fastapi import Depends
from sqlmodel import Field, SQLModel, select
from sqlmodel.ext.asyncio.session import AsyncSession

from tavrelin_auth import GuardedApi
from tavrelin_auth.services.auth_service import AuthService


class Item(SQLModel, table=True):
    __tablename__ = "demo_item"

    id: int | None = Field(default=None, primary_key=True)
    name: str = Field(max_length=100)


class ItemCreate(SQLModel):
    name: str = Field(min_length=1, max_length=100)


items = GuardedApi(default_role="admin", auth_role="admin", auth_obj="items", db_config_name="Default",
                   prefix="/items", tags=["items"])


@items.get("", auth_act="read", summary="List items")
async def list_items(session: AsyncSession = Depends(items.get_async_session)) -> list[Item]:
    return list((await session.exec(select(Item).order_by(Item.id))).all())


@items.post("", auth_act="create", summary="Add an item")
async def add_item(payload: ItemCreate, session: AsyncSession = Depends(items.get_async_session)) -> Item:
    item = Item(name=payload.name)
    session.add(item)
    await session.commit()
    return item


@items.delete("/{item_id}", auth_act="delete", summary="Remove an item")
async def remove_item(item_id: int, session: AsyncSession = Depends(items.get_async_session)) -> dict:
    item = await session.get(Item, item_id)
    if item is not None:
        await session.delete(item)
        await session.commit()
    return {"removed": item is not None}


reports = GuardedApi(default_role="viewer", auth_role="viewer", auth_obj="reports", prefix="/reports",
                     tags=["reports"])


@reports.get("/me", auth_act="read", summary="Who am I")
async def me(user=Depends(AuthService.get_current_user)) -> dict:
    return {"username": user.username, "name": user.name}


routers = [items, reports]
