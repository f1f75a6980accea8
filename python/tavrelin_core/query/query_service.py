"""``QueryService``: rows of a table model, read in the caller's session.

The service only reads: it never flushes, commits or closes the session.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from sqlalchemy import select, tuple_

from tavrelin_core.query.query_plan import QueryPlan, Selected, bound_condition, column_of, mapper_of
from tavrelin_core.query.query_request import QueryRequest, check_condition


class QueryService:
    @classmethod
    async def query_columns_one(cls, db: Any, model_class: Any, condition: Mapping[str, Any]) -> Any:
        """The one row of ``model_class`` that ``condition`` (a condition entry) matches, or none.

        More than one matching row raises SQLAlchemy's ``MultipleResultsFound``.
        """
        entry = check_condition(condition)
        column = column_of(mapper_of(model_class), entry["field"])
        result = await db.exec(select(model_class).where(bound_condition(column, entry)))
        return result.scalars().one_or_none()

    @classmethod
    async def query(
        cls, db: Any, query_request: QueryRequest, model_class: Any, response_class: Any = None
    ) -> list[Any]:
        """The rows that ``query_request`` describes, as a list or as a tree of nodes.

        A list read without select fields and without a relation gives one ``response_class``
        object per row when a response class is given; every other result is made of mappings.
        """
        plan = QueryPlan(query_request, model_class)
        if plan.format == "tree":
            return await _tree(db, plan)
        rows = await _rows(db, plan)
        if response_class is not None and not query_request.fields and plan.relation is None:
            return [response_class.model_validate(row) for row in rows]
        return rows


def _values(selected: list[Selected], row: Any, offset: int = 0) -> dict[str, Any]:
    return {item.name: row[offset + i] for i, item in enumerate(selected)}


async def _rows(db: Any, plan: QueryPlan) -> list[dict[str, Any]]:
    statement = select(*(s.column for s in plan.selected)).select_from(plan.model_class)
    order = list(plan.mapper.primary_key)
    if plan.relation is not None:
        statement = statement.join(plan.relation.class_attribute).where(*plan.relation_filters)
        order += plan.relation.mapper.primary_key
    statement = statement.where(*plan.filters).order_by(*order).limit(plan.size)
    return [_values(plan.selected, row) for row in (await db.exec(statement)).all()]


async def _tree(db: Any, plan: QueryPlan) -> list[dict[str, Any]]:
    key_columns = list(plan.mapper.primary_key)
    width = len(key_columns)
    own = [s for s in plan.selected if not s.on_relation]
    statement = (
        select(*key_columns, *(s.column for s in own)).where(*plan.filters).order_by(*key_columns).limit(plan.size)
    )
    nodes, by_key = [], {}
    for row in (await db.exec(statement)).all():
        node = _values(own, row, width)
        node["tag"] = plan.mapper.class_.__name__
        nodes.append(node)
        by_key[tuple(row[:width])] = node
    if plan.relation is None or not nodes:
        return nodes

    related = [s for s in plan.selected if s.on_relation]
    keys = list(by_key)
    parents = key_columns[0].in_([key[0] for key in keys]) if width == 1 else tuple_(*key_columns).in_(keys)
    statement = (
        select(*key_columns, *(s.column for s in related))
        .select_from(plan.model_class)
        .join(plan.relation.class_attribute)
        .where(parents, *plan.relation_filters)
        .order_by(*key_columns, *plan.relation.mapper.primary_key)
    )
    for row in (await db.exec(statement)).all():
        child = _values(related, row, width)
        child["tag"] = plan.relation_name
        by_key[tuple(row[:width])].setdefault("children", []).append(child)
    return nodes
