"""Generating a 200-table schema with ScaffoldWriter versus Jinja2 and Black alone.

Both sides produce the same texts: per table or view, its page, its entity (formatted with
Black) and the schema's settings module. The writer's side is what ``render_schema`` does: the
schema listing, then ``render_view`` and ``render_table`` per row with both kinds (metadata
queries on SQLite, template data, rendering, formatting, file writes). The other side renders
the prepared contexts with Jinja2 and formats with Black, nothing else.

The machine may be busy with other work, so the two sides are interleaved table by table (the
order within each pair alternating) and summed per round; the medians of the round sums and
their ratio are printed.
"""

from __future__ import annotations

import asyncio
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import black
import jinja2
from sqlalchemy.ext.asyncio import create_async_engine
from sqlmodel import SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

from tavrelin_core import CoreUtil
from tavrelin_meta.generate.entity_table.meta_column import MetaColumn
from tavrelin_meta.generate.entity_table.meta_constraint import MetaConstraint
from tavrelin_meta.generate.entity_table.meta_schema import MetaSchema
from tavrelin_meta.generate.entity_table.meta_table import MetaTable
from tavrelin_meta.generate.entity_table.meta_view import MetaView
from tavrelin_meta.tools.meta_query import MetaQuery
from tavrelin_meta.tools.scaffold_writer import ScaffoldWriter

TABLES = 200
VIEWS = 10
ROUNDS = 3
MODE = black.FileMode(line_length=110, string_normalization=True, is_pyi=False)
CONTEXT_KEYS = (
    "schema_name",
    "class_name",
    "table_name",
    "view_name",
    "comment",
    "from_imports",
    "database_columns",
    "response_columns",
    "create_columns",
    "update_columns",
    "relation_columns",
    "table_args",
)
META_TABLES = [m.__table__ for m in (MetaSchema, MetaTable, MetaView, MetaColumn, MetaConstraint)]


def schema_rows() -> list:
    """A schema of TABLES tables (each but the first with a foreign key to the one before) and VIEWS views."""
    schema = MetaSchema(schema_name="bench", router_name="bench", router_tags="bench")
    rows = []
    for i in range(TABLES):
        columns = [
            MetaColumn(column_name="id", data_type="int", primary_key=True, comment="编号", sort=0),
            MetaColumn(column_name="name", data_type="str", length=100, nullable=False, comment="名称", sort=1),
            MetaColumn(column_name="note", data_type="text", comment="备注", sort=2),
            MetaColumn(column_name="amount", data_type="decimal", length=12, scale=2, sort=3),
            MetaColumn(column_name="created", data_type="datetime", sort=4),
            MetaColumn(column_name="enabled", data_type="bool", nullable=False, sort=5),
            MetaColumn(column_name="extra", data_type="json", sort=6),
        ]
        constraints = []
        if i:
            columns.append(MetaColumn(column_name="parent_id", data_type="int", sort=7))
            constraints.append(
                MetaConstraint(
                    constr_type="foreign_key",
                    constr_columns='["parent_id"]',
                    ref_table=f"table_{i - 1:03}",
                    ref_columns='["id"]',
                )
            )
        rows.append(
            MetaTable(
                table_name=f"table_{i:03}",
                comment=f"表 {i}",
                MetaSchema=schema,
                MetaColumns=columns,
                MetaConstraints=constraints,
            )
        )
    for i in range(VIEWS):
        rows.append(
            MetaView(
                view_name=f"view_{i:02}",
                MetaSchema=schema,
                MetaColumns=[
                    MetaColumn(column_name="name", data_type="str", sort=0),
                    MetaColumn(column_name="total", data_type="decimal", length=12, scale=2, sort=1),
                ],
            )
        )
    return rows


async def load_models(engine) -> list:
    """Every view, then every table, as the writer reads them (outside the timed rounds)."""
    async with AsyncSession(engine) as db:
        tables, views = await MetaQuery.get_tables_views_by_schema_name(db, "bench")
        models = [await MetaQuery.query_metaview(db, "bench", v.view_name) for v in views]
        models += [await MetaQuery.query_metatable(db, "bench", t.table_name) for t in tables]
    return models


def prepared_work(models: list) -> list:
    """(page template, entity template, context, settings values) per model, for the plain side."""
    env = jinja2.Environment(
        loader=jinja2.FileSystemLoader(str(CoreUtil.get_path("templates"))),
        trim_blocks=True,
        lstrip_blocks=True,
        keep_trailing_newline=True,
    )
    env.policies["json.dumps_kwargs"] = {"sort_keys": True, "ensure_ascii": False}
    env.filters["format_column"] = ScaffoldWriter.format_column
    work = []
    for model in models:
        is_view = isinstance(model, MetaView)
        kind = "view" if is_view else "table"
        record = ScaffoldWriter._get_template_clazz(model, is_view)
        context = {key: getattr(record, key) for key in CONTEXT_KEYS}
        schema = model.MetaSchema
        settings = {
            "engine_name": schema.engine_name,
            "schema_name": schema.schema_name,
            "router_name": schema.router_name,
            "router_tags": schema.router_tags,
        }
        work.append((env.get_template(f"{kind}_vue.txt"), env.get_template(f"{kind}_entity.txt"), context, settings))
    return work, env.get_template("model_config.txt")


def plain_one(item, settings_template) -> None:
    page, entity, context, settings = item
    page.render(context)
    black.format_str(entity.render(context), mode=MODE)
    black.format_str(settings_template.render(settings), mode=MODE)


async def one_round(engine, writer, work, settings_template) -> tuple[float, float]:
    """One schema, both sides, interleaved per table; returns (plain seconds, writer seconds)."""
    plain_time = writer_time = 0.0
    clock = time.perf_counter
    async with AsyncSession(engine) as db:
        writer._db = db
        start = clock()
        tables, views = await MetaQuery.get_tables_views_by_schema_name(db, "bench", is_active=True)
        writer_time += clock() - start
        rows = [(writer.render_view, v.view_name) for v in views] + [
            (writer.render_table, t.table_name) for t in tables
        ]
        assert len(rows) == len(work)
        for index, ((driver, name), item) in enumerate(zip(rows, work)):
            for side in (0, 1) if index % 2 else (1, 0):
                start = clock()
                if side:
                    await driver("bench", name, ["vue", "entity"])
                    writer_time += clock() - start
                else:
                    plain_one(item, settings_template)
                    plain_time += clock() - start
    return plain_time, writer_time


def main() -> None:
    workdir = Path(tempfile.mkdtemp(prefix="bench-generate-"))
    try:
        root = workdir / "project"
        root.mkdir()
        os.environ["TAVRELIN_ROOT"] = str(root)
        engine = create_async_engine(f"sqlite+aiosqlite:///{workdir / 'meta.db'}")

        async def setup():
            async with engine.begin() as conn:
                await conn.run_sync(SQLModel.metadata.create_all, tables=META_TABLES)
            async with AsyncSession(engine) as db:
                db.add_all(schema_rows())
                await db.commit()
            return await load_models(engine)

        loop = asyncio.new_event_loop()
        models = loop.run_until_complete(setup())
        work, settings_template = prepared_work(models)
        writer = ScaffoldWriter()
        # one untimed round: template compilation and first file creation
        loop.run_until_complete(one_round(engine, writer, work, settings_template))

        plain_times, writer_times = [], []
        for _ in range(ROUNDS):
            plain_time, writer_time = loop.run_until_complete(one_round(engine, writer, work, settings_template))
            plain_times.append(plain_time)
            writer_times.append(writer_time)
        loop.run_until_complete(engine.dispose())
        loop.close()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    plain_median, writer_median = statistics.median(plain_times), statistics.median(writer_times)
    print(f"schema of {TABLES} tables and {VIEWS} views, {ROUNDS} rounds")
    print(f"Jinja2 + Black alone  median {plain_median * 1000:9.1f} ms")
    print(f"ScaffoldWriter        median {writer_median * 1000:9.1f} ms")
    print(f"ratio {writer_median / plain_median:.3f} (target <= 1.1)")


if __name__ == "__main__":
    sys.exit(main())
