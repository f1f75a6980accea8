"""``MetaTable``: one table of a metadata schema, with its columns and constraints."""

from sqlalchemy import UniqueConstraint
from sqlmodel import Field, Relationship, SQLModel

from tavrelin_meta.generate.entity_table.meta_column import MetaColumn
from tavrelin_meta.generate.entity_table.meta_constraint import MetaConstraint
from tavrelin_meta.generate.entity_table.meta_schema import MetaSchema as SchemaRow


class MetaTable(SQLModel, table=True):
    __tablename__ = "meta_table"
    __table_args__ = (UniqueConstraint("meta_schema_id", "table_name"),)

    meta_table_id: int | None = Field(default=None, primary_key=True)
    # optional only for construction through the relationship; the column is NOT NULL
    meta_schema_id: int | None = Field(
        default=None, foreign_key="meta_schema.meta_schema_id", index=True, nullable=False
    )
    table_name: str
    comment: str | None = None
    # inactive tables are left out of code generation
    is_active: bool = True

    # The generator reads these under the capitalised names.
    MetaSchema: SchemaRow | None = Relationship()
    MetaColumns: list[MetaColumn] = Relationship(
        sa_relationship_kwargs={
            "primaryjoin": "MetaTable.meta_table_id == MetaColumn.meta_table_id",
            "order_by": "(MetaColumn.sort, MetaColumn.meta_column_id)",
            "cascade": "all, delete-orphan",
        }
    )
    MetaConstraints: list[MetaConstraint] = Relationship(
        sa_relationship_kwargs={
            "order_by": "(MetaConstraint.sort, MetaConstraint.meta_constraint_id)",
            "cascade": "all, delete-orphan",
        }
    )
