"""``MetaSchema``: one metadata schema, the unit of code generation and enumeration look-ups."""

from __future__ import annotations

from sqlmodel import Field, SQLModel


class MetaSchema(SQLModel, table=True):
    __tablename__ = "meta_schema"

    meta_schema_id: int | None = Field(default=None, primary_key=True)
    schema_name: str = Field(index=True, unique=True)
    comment: str | None = None
    # where generated code goes, relative to the output base (or absolute)
    output_frontend: str = "frontend"
    output_backend: str = "backend"
    # what the generated settings module binds the schema's tables and routers to
    engine_name: str = "Default"
    router_name: str | None = None
    router_tags: str | None = None
