"""``QueryRequest``: what to read from a table model, as data.

A description names columns and values only; ``QueryService`` resolves every name against
the model and binds every value, so a description never changes the shape of the SQL::

    QueryRequest(
        fields=["field_name as name, field_label as label", "EnumValues.enum_label as label"],
        filter=[{"field": "is_active", "op": "=", "val": True}],
        filter_relation=[{"field": "EnumValues.is_active", "op": "=", "val": True}],
        relation=["EnumValues"],
        format="tree",
        size=1000,
    )

- ``fields``: select texts, each one or more comma-separated ``column [as name]`` items; a
  column of the followed relation is written ``Relation.column``. Empty: every column of the
  model (and of the followed relation).
- ``filter`` / ``filter_relation``: conditions on the model / on the followed relation, each
  a mapping with "field", "op" ("=" or "in") and "val"; all of them must hold.
- ``relation``: at most one relation of the model to follow, by its attribute name or by the
  name of the model it leads to.
- ``format``: "list" (one mapping per row) or "tree" (one node per row of the model, the rows
  of the relation under "children"; every node carries "tag", the name of its model or
  relation).
- ``size``: the most rows (for a tree: the most top-level nodes) returned.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Literal

from pydantic import BaseModel, ConfigDict, Field, field_validator

OPERATORS = ("=", "in")
CONDITION_KEYS = ("field", "op", "val")


# Every refusal is a ValueError: inside a pydantic validator only that becomes a validation error.
def check_condition(entry: Any) -> dict[str, Any]:
    if not isinstance(entry, Mapping) or set(entry) != set(CONDITION_KEYS):
        raise ValueError(f"a condition is a mapping with exactly the keys {', '.join(CONDITION_KEYS)}")
    if not isinstance(entry["field"], str):
        raise ValueError("a condition's field is a column name")  # noqa: TRY004
    if entry["op"] not in OPERATORS:
        raise ValueError(f"unsupported operator {entry['op']!r}; use one of {', '.join(OPERATORS)}")
    if entry["op"] == "in" and not isinstance(entry["val"], (list, tuple, set, frozenset)):
        raise ValueError("the value of an 'in' condition is a list of values")
    return dict(entry)


class QueryRequest(BaseModel):
    model_config = ConfigDict(extra="forbid")

    fields: list[str] = []
    filter: list[dict[str, Any]] = []
    filter_relation: list[dict[str, Any]] = []
    relation: list[str] = []
    format: Literal["list", "tree"] = "list"
    size: int = Field(default=1000, ge=1)

    @field_validator("filter", "filter_relation", mode="before")
    @classmethod
    def _conditions(cls, entries: Any) -> Any:
        if isinstance(entries, (list, tuple)):
            return [check_condition(entry) for entry in entries]
        return entries
