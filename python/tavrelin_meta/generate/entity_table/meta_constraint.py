"""``MetaConstraint``: one key constraint of a metadata table."""

from __future__ import annotations

from sqlmodel import Field, SQLModel


class MetaConstraint(SQLModel, table=True):
    __tablename__ = "meta_constraint"

    meta_constraint_id: int | None = Field(default=None, primary_key=True)
    # optional only for construction through the relationship; the column is NOT NULL
    meta_table_id: int | None = Field(default=None, foreign_key="meta_table.meta_table_id", index=True, nullable=False)
    constr_name: str | None = None
    # "primary_key", "foreign_key" or "unique"
    constr_type: str
    # JSON array of the constrained column names
    constr_columns: str = "[]"
    # foreign keys: the referenced table and its columns (JSON array, same order)
    ref_table: str | None = None
    ref_columns: str | None = None
    sort: int = 0
