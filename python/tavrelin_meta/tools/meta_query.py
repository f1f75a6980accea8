"""``MetaQuery``: the metadata reads of the code generator.

Each read loads everything the generator will touch (the schema row, the columns, the
constraints) eagerly in one statement, so that nothing is loaded lazily while code is rendered.
"""

from __future__ import annotations

from typing import Any, cast

from sqlalchemy.orm import QueryableAttribute, joinedload
from sqlmodel import col, select
from sqlmodel.ext.asyncio.session import AsyncSession
from sqlmodel.sql.expression import SelectOfScalar

from tavrelin_meta.generate.entity_table.meta_schema import MetaSchema
from tavrelin_meta.generate.entity_table.meta_table import MetaTable
from tavrelin_meta.generate.entity_table.meta_view import MetaView


def _of_schema[Model: (MetaTable, MetaView)](
    model: type[Model], schema_name: str, is_active: bool
) -> SelectOfScalar[Model]:
    query = select(model).join(MetaSchema, col(model.meta_schema_id) == MetaSchema.meta_schema_id)
    query = query.where(MetaSchema.schema_name == schema_name)
    if is_active:
        query = query.where(model.is_active == True)
    return query


def _eager(relationship: object) -> QueryableAttribute[Any]:
    """A relationship attribute of a model class, which SQLModel types as the related rows."""
    return cast(QueryableAttribute[Any], relationship)


class MetaQuery:
    """Class methods only; the caller owns the session."""

    @classmethod
    async def get_tables_views_by_schema_name(
        cls, db: AsyncSession, schema_name: str, is_active: bool = True
    ) -> tuple[list[MetaTable], list[MetaView]]:
        """The table rows and the view rows of a schema, each list ordered by name."""
        tables = await db.exec(_of_schema(MetaTable, schema_name, is_active).order_by(MetaTable.table_name))
        views = await db.exec(_of_schema(MetaView, schema_name, is_active).order_by(MetaView.view_name))
        return list(tables.all()), list(views.all())

    @classmethod
    async def query_metatable(
        cls, db: AsyncSession, schema_name: str, table_name: str, is_active: bool = True
    ) -> MetaTable | None:
        """One table with its schema row, columns and constraints, or none."""
        query = _of_schema(MetaTable, schema_name, is_active).where(MetaTable.table_name == table_name)
        query = query.options(
            joinedload(_eager(MetaTable.MetaSchema)),
            joinedload(_eager(MetaTable.MetaColumns)),
            joinedload(_eager(MetaTable.MetaConstraints)),
        )
        return (await db.exec(query)).unique().first()

    @classmethod
    async def query_metaview(
        cls, db: AsyncSession, schema_name: str, view_name: str, is_active: bool = True
    ) -> MetaView | None:
        """One view with its schema row and columns, or none."""
        query = _of_schema(MetaView, schema_name, is_active).where(MetaView.view_name == view_name)
        query = query.options(joinedload(_eager(MetaView.MetaSchema)), joinedload(_eager(MetaView.MetaColumns)))
        return (await db.exec(query)).unique().first()
