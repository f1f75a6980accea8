"""Generates the code of a metadata schema: pages, entities, package files, settings module.

    python generate.py SCHEMA [--into DIR] [--demo]

The metadata is read from the host's "Default" database. --demo first stores a small demo
schema under the name SCHEMA (tables author and book, the view book_view) unless that
database already holds a schema of that name. --into names the output base below which the
schema's output folders ("frontend" and "backend" unless its metadata says otherwise) are
placed; without it the generator's own base is used, the folder above the host root. The
files written are listed at the end. A schema without active tables or views (such as the
enumeration look-ups' "regions") has nothing to generate: the command says so and exits with 1.

Run it with ``make generate SCHEMA=demo INTO=/tmp/demo-code DEMO=1``.
"""

from __future__ import annotations

import argparse
import asyncio
import json
from pathlib import Path

from sqlalchemy import Table
from sqlmodel import SQLModel, select
from sqlmodel.ext.asyncio.session import AsyncSession

from tavrelin_core import CoreUtil, DatabaseEngine
from tavrelin_meta.generate.entity_table.meta_column import MetaColumn
from tavrelin_meta.generate.entity_table.meta_constraint import MetaConstraint
from tavrelin_meta.generate.entity_table.meta_schema import MetaSchema
from tavrelin_meta.generate.entity_table.meta_table import MetaTable
from tavrelin_meta.generate.entity_table.meta_view import MetaView
from tavrelin_meta.tools import scaffold_writer
from tavrelin_meta.tools.meta_query import MetaQuery

META_TABLES: list[Table] = [
    getattr(m, "__table__") for m in (MetaSchema, MetaTable, MetaView, MetaColumn, MetaConstraint)
]


def demo_schema(name: str) -> list[MetaTable | MetaView]:
    """Metadata rows of the demo schema."""
    schema = MetaSchema(schema_name=name, comment="示例", router_name=name, router_tags=name)
    author = MetaTable(
        table_name="author",
        comment="作者",
        MetaSchema=schema,
        MetaColumns=[
            MetaColumn(column_name="author_id", data_type="int", primary_key=True, comment="编号", sort=1),
            MetaColumn(column_name="name", data_type="str", length=100, nullable=False, comment="姓名", sort=2),
        ],
    )
    book = MetaTable(
        table_name="book",
        comment="图书",
        MetaSchema=schema,
        MetaColumns=[
            MetaColumn(column_name="book_id", data_type="int", primary_key=True, comment="编号", sort=1),
            MetaColumn(column_name="title", data_type="str", length=200, nullable=False, comment="书名", sort=2),
            MetaColumn(column_name="author_id", data_type="int", nullable=False, comment="作者", sort=3),
            MetaColumn(column_name="price", data_type="decimal", length=10, scale=2, comment="定价", sort=4),
        ],
        MetaConstraints=[
            MetaConstraint(
                constr_type="foreign_key",
                constr_columns=json.dumps(["author_id"]),
                ref_table="author",
                ref_columns=json.dumps(["author_id"]),
            ),
        ],
    )
    view = MetaView(
        view_name="book_view",
        comment="图书一览",
        MetaSchema=schema,
        MetaColumns=[
            MetaColumn(column_name="title", data_type="str", comment="书名", sort=1),
            MetaColumn(column_name="author_name", data_type="str", comment="作者", sort=2),
        ],
    )
    return [author, book, view]


def output_base_at(base: Path) -> type[CoreUtil]:
    """A CoreUtil whose output base (the parent of the project root) is ``base``."""
    templates = CoreUtil.get_path("templates")

    class OutputAt(CoreUtil):
        @classmethod
        def get_root_path(cls) -> Path:
            return base / "project"

        @classmethod
        def get_path(cls, name: str) -> Path:
            return templates if name == "templates" else CoreUtil.get_path(name)

    return OutputAt


async def generate(schema_name: str, demo: bool) -> MetaSchema:
    engine = DatabaseEngine().get_async_engine("Default")
    async with engine.begin() as conn:
        # the metadata tables, where missing
        await conn.run_sync(SQLModel.metadata.create_all, tables=META_TABLES)
    async with AsyncSession(engine, expire_on_commit=False) as db:
        query = select(MetaSchema).where(MetaSchema.schema_name == schema_name)
        schema = (await db.exec(query)).first()
        if schema is None and demo:
            rows = demo_schema(schema_name)
            db.add_all(rows)
            await db.commit()
            schema = rows[0].MetaSchema
        if schema is None:
            raise SystemExit(f"no metadata schema named {schema_name!r} (add --demo to create a demo one)")
        tables, views = await MetaQuery.get_tables_views_by_schema_name(db, schema_name)
        if not (tables or views):
            raise SystemExit(f"metadata schema {schema_name!r} has no active tables or views: nothing to generate")
        await scaffold_writer.ScaffoldWriter(db).render_schema(schema_name)
    return schema


def main(argv: list[str] | None = None) -> list[Path]:
    parser = argparse.ArgumentParser(description="Generate the code of a metadata schema.")
    parser.add_argument("schema", help="name of the metadata schema")
    parser.add_argument("--into", type=Path, help="output base (default: the folder above the host root)")
    parser.add_argument("--demo", action="store_true", help="store a demo schema of that name first")
    args = parser.parse_args(argv)

    original = scaffold_writer.CoreUtil
    if args.into is not None:
        scaffold_writer.CoreUtil = output_base_at(args.into.absolute())
    try:
        schema = asyncio.run(generate(args.schema, args.demo))
        base = scaffold_writer.CoreUtil.get_root_path().parent
    finally:
        scaffold_writer.CoreUtil = original
        asyncio.run(DatabaseEngine.dispose_all())
    written = sorted(
        path
        for folder in (schema.output_frontend, schema.output_backend)
        for path in (base / folder / schema.schema_name).rglob("*")
        if path.is_file()
    )
    for path in written:
        print(path)
    return written


if __name__ == "__main__":
    main()
