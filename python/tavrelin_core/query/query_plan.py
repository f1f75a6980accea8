"""A query description resolved against one table model.

Every column and relation name must exist on the model (or on the followed relation's model)
and every value becomes a bound parameter, so nothing in a description reaches the SQL text.
Names that do not resolve raise ``ValueError`` before any statement runs.
"""

from __future__ import annotations

import re
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from sqlalchemy import ColumnElement, bindparam, inspect
from sqlalchemy.orm import Mapper, QueryableAttribute, RelationshipProperty
from sqlalchemy.sql.elements import ClauseElement

from tavrelin_core.query.query_request import QueryRequest

# "column", "Relation.column", either followed by "as name" (any case of "as").
_SELECT_ITEM = re.compile(r"(?:(\w+)\.)?(\w+)(?:\s+as\s+(\w+))?", re.IGNORECASE)


def mapper_of(model_class: Any) -> Mapper[Any]:
    mapper = inspect(model_class, raiseerr=False)
    if not isinstance(mapper, Mapper):
        raise TypeError(f"{model_class!r} is not a table model")
    return mapper


def column_of(mapper: Mapper[Any], name: str) -> QueryableAttribute[Any]:
    attr = mapper.column_attrs.get(name)
    if attr is None:
        raise ValueError(f"{mapper.class_.__name__} has no column {name!r}")
    column: QueryableAttribute[Any] = attr.class_attribute  # the attribute on the class; typed loosely
    return column


def bound_condition(column: QueryableAttribute[Any], entry: Mapping[str, Any]) -> ColumnElement[bool]:
    """``column <op> value`` with the value bound, never spliced."""
    value = entry["val"]
    values = list(value) if entry["op"] == "in" else [value]
    if any(isinstance(item, ClauseElement) for item in values):
        raise ValueError("a condition's value is data, not an SQL expression")
    if entry["op"] == "in":
        return column.in_(bindparam(None, values, expanding=True, type_=column.type))
    if value is None:
        return column.is_(None)
    return column == bindparam(None, value, type_=column.type)


@dataclass(frozen=True)
class Selected:
    name: str  # key of the value in a row or node
    column: QueryableAttribute[Any]  # the mapped attribute
    on_relation: bool  # a column of the followed relation


class QueryPlan:
    def __init__(self, request: QueryRequest, model_class: Any) -> None:
        self.model_class = model_class
        self.mapper = mapper_of(model_class)
        self.format = request.format
        self.size = request.size
        self.relation_name, self.relation = self._relation(request.relation)
        self.selected = self._selected(request.fields)
        self.filters = [self._condition(entry, False) for entry in request.filter]
        self.relation_filters = [self._condition(entry, True) for entry in request.filter_relation]

    def _relation(self, names: Sequence[str]) -> tuple[str | None, RelationshipProperty[Any] | None]:
        if not names:
            return None, None
        if len(names) > 1:
            raise ValueError("a query follows at most one relation")
        name = names[0]
        found = [r for r in self.mapper.relationships if name in (r.key, r.mapper.class_.__name__)]
        if len(found) != 1:
            raise ValueError(f"{self.mapper.class_.__name__} has no relation {name!r}")
        return name, found[0]

    def _condition(self, entry: Mapping[str, Any], on_relation: bool) -> ColumnElement[bool]:
        return bound_condition(self._column(entry["field"], on_relation), entry)

    def _column(self, text: str, on_relation: bool) -> QueryableAttribute[Any]:
        relation, dot, column = text.rpartition(".")
        if on_relation:
            if not dot or self.relation is None or relation != self.relation_name:
                raise ValueError(f"{text!r} is not a column of the followed relation")
            return column_of(self.relation.mapper, column)
        if dot:
            raise ValueError(f"{text!r} is not a column of {self.mapper.class_.__name__}")
        return column_of(self.mapper, column)

    def _selected(self, texts: Sequence[str]) -> list[Selected]:
        selected = []
        for text in texts:
            for item in text.split(","):
                match = _SELECT_ITEM.fullmatch(item.strip())
                if match is None:
                    raise ValueError(f"cannot read the select item {item.strip()!r}")
                relation, column, name = match.groups()
                on_relation = relation is not None
                path = f"{relation}.{column}" if on_relation else column
                selected.append(Selected(name or column, self._column(path, on_relation), on_relation))
        if not texts:
            selected = [Selected(attr.key, attr.class_attribute, False) for attr in self.mapper.column_attrs]
            if self.relation is not None:
                selected += [
                    Selected(attr.key, attr.class_attribute, True) for attr in self.relation.mapper.column_attrs
                ]
        self._check_names(selected)
        return selected

    def _check_names(self, selected: list[Selected]) -> None:
        # A tree keeps the model's and the relation's values in separate nodes.
        if self.format == "list":
            levels = [selected]
        else:
            levels = [[s for s in selected if not s.on_relation], [s for s in selected if s.on_relation]]
        for level in levels:
            names = [s.name for s in level]
            duplicates = sorted({n for n in names if names.count(n) > 1})
            if duplicates:
                raise ValueError(f"more than one value named {', '.join(map(repr, duplicates))}")
