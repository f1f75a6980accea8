"""``MetaView``: one database view of a metadata schema, with its columns."""

from sqlalchemy import UniqueConstraint
from sqlmodel import Field, Relationship, SQLModel

from tavrelin_meta.generate.entity_table.meta_column import MetaColumn
from tavrelin_meta.generate.entity_table.meta_schema import MetaSchema as SchemaRow


class MetaView(SQLModel, table=True):
    __tablename__ = "meta_view"
    __table_args__ = (UniqueConstraint("meta_schema_id", "view_name"),)

    meta_view_id: int | None = Field(default=None, primary_key=True)
    # optional only for construction through the relationship; the column is NOT NULL
    meta_schema_id: int | None = Field(
        default=None, foreign_key="meta_schema.meta_schema_id", index=True, nullable=False
    )
    view_name: str
    comment: str | None = None
    is_active: bool = True

    MetaSchema: SchemaRow | None = Relationship()
    MetaColumns: list[MetaColumn] = Relationship(
        sa_relationship_kwargs={
            "primaryjoin": "MetaView.meta_view_id == MetaColumn.meta_view_id",
            "order_by": "(MetaColumn.sort, MetaColumn.meta_column_id)",
            "cascade": "all, delete-orphan",
        }
    )
