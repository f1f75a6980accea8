"""The items routes: the "admin" role and the matching action on "items".

The router takes its database, path and tag from the package's settings; it names a default
role, so every action it registers is collected in GuardedApi.permission_rules, from which the
host seeds the policy.
"""

from fastapi import Depends
from sqlmodel import col, select
from sqlmodel.ext.asyncio.session import AsyncSession

from demo_shop.entity_table.item import Item, ItemCreate
from demo_shop.meta_config import meta_config
from errors import BODY_ERRORS, error_responses
from limits import RowId
from tavrelin_auth import GuardedApi

items = GuardedApi(
    default_role="admin",
    auth_role="admin",
    auth_obj="items",
    mete_config=meta_config,
    responses=error_responses(403, 422),
)


@items.get("/items", auth_act="read", summary="List items")
async def list_items(session: AsyncSession = Depends(items.get_async_session)) -> list[Item]:
    return list((await session.exec(select(Item).order_by(col(Item.id)))).all())


@items.post("/items", auth_act="create", summary="Add an item", responses=BODY_ERRORS)
async def add_item(payload: ItemCreate, session: AsyncSession = Depends(items.get_async_session)) -> Item:
    item = Item(name=payload.name)
    session.add(item)
    await session.commit()
    return item


@items.delete("/items/{item_id}", auth_act="delete", summary="Remove an item")
async def remove_item(item_id: RowId, session: AsyncSession = Depends(items.get_async_session)) -> dict[str, bool]:
    item = await session.get(Item, item_id)
    if item is not None:
        await session.delete(item)
        await session.commit()
    return {"removed": item is not None}
