"""The database check of the settings loader, on SQLite and PostgreSQL; and the loader on the
code generator's own output."""

import asyncio
import importlib
import sys

import pytest
from sqlalchemy import Column, Integer, MetaData, String, Table, inspect, text
from sqlmodel import SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

from tavrelin_app.checker import check_metadata_to_database
from tavrelin_app.meta import load_meta_config
from tavrelin_core import AppConfig, DatabaseEngine
from tavrelin_meta.generate.entity_table.meta_column import MetaColumn
from tavrelin_meta.generate.entity_table.meta_constraint import MetaConstraint
from tavrelin_meta.generate.entity_table.meta_schema import MetaSchema
from tavrelin_meta.generate.entity_table.meta_table import MetaTable
from tavrelin_meta.generate.entity_table.meta_view import MetaView
from tavrelin_meta.tools.scaffold_writer import ScaffoldWriter


@pytest.fixture
def main_db(db_url):
    AppConfig.load_dict({"databases": {"Main": {"url": db_url, "pool": "null"}}})
    yield DatabaseEngine().get_async_engine("Main")
    asyncio.run(DatabaseEngine.dispose_all())
    AppConfig.unload()


def shop_metadata():
    metadata = MetaData()
    Table("item", metadata, Column("id", Integer, primary_key=True), Column("name", String(50)))
    Table("stock", metadata, Column("id", Integer, primary_key=True))
    Table("item_view", metadata, Column("name", String(50)), info={"is_view": True})
    return metadata


async def run_sql(engine, *statements):
    async with engine.begin() as connection:
        for statement in statements:
            await connection.execute(text(statement))


async def table_names(engine):
    async with engine.connect() as connection:
        return await connection.run_sync(lambda c: (inspect(c).get_table_names(), inspect(c).get_view_names()))


@pytest.mark.parametrize(
    ("statements", "message"),
    [
        ([], "缺少数据表: item, stock; 缺少视图: item_view"),
        (["create table item (id integer primary key)"], "缺少数据表: stock; 缺少视图: item_view; 缺少字段: item.name"),
        (
            [
                "create table item (id integer primary key, name varchar(50))",
                "create table stock (id integer primary key)",
                "create view item_view as select name from item",
            ],
            "",
        ),
        # a table in place of the view does not stand for it
        (
            [
                "create table item (id integer primary key, name varchar(50))",
                "create table stock (id integer primary key)",
                "create table item_view (name varchar(50))",
            ],
            "缺少视图: item_view",
        ),
    ],
)
def test_check_names_what_the_database_lacks_and_changes_nothing(main_db, statements, message):
    metadata = shop_metadata()
    asyncio.run(run_sql(main_db, *statements))
    before = asyncio.run(table_names(main_db))

    kept, said = asyncio.run(check_metadata_to_database(metadata, "Main"))

    assert kept is metadata and said == message
    assert asyncio.run(table_names(main_db)) == before


def test_check_of_an_unknown_database_fails(main_db):
    with pytest.raises(KeyError, match="no database configuration named 'Elsewhere'"):
        asyncio.run(check_metadata_to_database(shop_metadata(), "Elsewhere"))


# ------------------------------------------------------------------ generated settings module


def shelf_schema():
    schema = MetaSchema(schema_name="shelves", router_name="shelves", router_tags="书架")
    table = MetaTable(
        table_name="shelf",
        MetaSchema=schema,
        MetaColumns=[
            MetaColumn(column_name="shelf_id", data_type="int", primary_key=True, sort=1),
            MetaColumn(column_name="label", data_type="str", length=50, sort=2),
        ],
    )
    view = MetaView(
        view_name="shelf_view",
        MetaSchema=schema,
        MetaColumns=[
            MetaColumn(column_name="label", data_type="str", sort=1),
        ],
    )
    return [schema, table, view]


@pytest.fixture
def generated_shelves(main_db, tmp_path, monkeypatch, log_lines):
    """The schema "shelves" generated from metadata stored in the test's database, importable."""
    root = tmp_path / "project"
    root.mkdir()
    monkeypatch.setenv("TAVRELIN_ROOT", str(root))

    async def generate():
        tables = [m.__table__ for m in (MetaSchema, MetaTable, MetaView, MetaColumn, MetaConstraint)]
        async with main_db.begin() as connection:
            await connection.run_sync(SQLModel.metadata.create_all, tables=tables)
        async with AsyncSession(main_db) as db:
            db.add_all(shelf_schema())
            await db.commit()
            await ScaffoldWriter(db).render_schema("shelves")

    asyncio.run(generate())
    # the generated settings name the database "Default": here the test's database
    database = {"url": main_db.url.render_as_string(hide_password=False), "pool": "null"}
    AppConfig.load_dict(
        {
            "databases": {"Main": database, "Default": database},
            "routers": [{"name": "shelves", "check_database": True}],
        }
    )
    monkeypatch.syspath_prepend(str(tmp_path / "backend"))
    importlib.invalidate_caches()
    yield
    for name in [n for n in sys.modules if n.split(".")[0] == "shelves"]:
        del sys.modules[name]


def test_generated_views_are_no_tables_to_create(generated_shelves, log_lines):
    asyncio.run(load_meta_config())

    # nothing of the package exists yet; the view is looked for as a view
    settings = importlib.import_module("shelves.meta_config").meta_config
    schema = settings.SchemaTable
    prefix = f"{schema}." if schema else ""
    assert log_lines()[-1] == ("DEBUG", f"shelves - Default - 缺少数据表: {prefix}shelf; 缺少视图: {prefix}shelf_view")

    async def create():
        engine = DatabaseEngine().get_async_engine("Default")
        if schema:
            await run_sql(engine, f'create schema "{schema}"')
        tables = [t for t in settings.Registry.metadata.sorted_tables if not t.info.get("is_view")]
        async with engine.begin() as connection:
            await connection.run_sync(settings.Registry.metadata.create_all, tables=tables)
        await run_sql(engine, f"create view {prefix}shelf_view as select label from {prefix}shelf")

    metadata = settings.Registry.metadata
    asyncio.run(create())
    asyncio.run(load_meta_config())

    assert log_lines()[-1] == ("DEBUG", "shelves - Default")
    assert settings.Registry.metadata is metadata
