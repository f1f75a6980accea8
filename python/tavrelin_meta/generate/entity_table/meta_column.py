"""``MetaColumn``: one column of a metadata table or view."""

from __future__ import annotations

from typing import Optional

from sqlmodel import Field, SQLModel


class MetaColumn(SQLModel, table=True):
    __tablename__ = "meta_column"

    meta_column_id: Optional[int] = Field(default=None, primary_key=True)
    # exactly one of the two owners is set
    meta_table_id: Optional[int] = Field(default=None, foreign_key="meta_table.meta_table_id", index=True)
    meta_view_id: Optional[int] = Field(default=None, foreign_key="meta_view.meta_view_id", index=True)
    column_name: str
    # one of the names MetaConverter knows: int, bigint, str, text, bool, float, decimal,
    # date, datetime, time, json, bytes
    data_type: str
    # characters of a str column; digits of a decimal column
    length: Optional[int] = None
    # digits after the point of a decimal column
    scale: Optional[int] = None
    nullable: bool = True
    primary_key: bool = False
    comment: Optional[str] = None
    # position of the column within its table or view
    sort: int = 0
