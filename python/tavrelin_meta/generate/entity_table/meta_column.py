"""``MetaColumn``: one column of a metadata table or view."""

from __future__ import annotations

from sqlmodel import Field, SQLModel


class MetaColumn(SQLModel, table=True):
    __tablename__ = "meta_column"

    meta_column_id: int | None = Field(default=None, primary_key=True)
    # exactly one of the two owners is set
    meta_table_id: int | None = Field(default=None, foreign_key="meta_table.meta_table_id", index=True)
    meta_view_id: int | None = Field(default=None, foreign_key="meta_view.meta_view_id", index=True)
    column_name: str
    # one of the names MetaConverter knows: int, bigint, str, text, bool, float, decimal,
    # date, datetime, time, json, bytes
    data_type: str
    # characters of a str column; digits of a decimal column
    length: int | None = None
    # digits after the point of a decimal column
    scale: int | None = None
    nullable: bool = True
    primary_key: bool = False
    comment: str | None = None
    # position of the column within its table or view
    sort: int = 0
