"""A metadata schema in a real database, generated into an output folder: the generated code
imports, maps onto that database and passes Black; maintained files are never written."""

from __future__ import annotations

import asyncio
import importlib
import subprocess
import sys
from decimal import Decimal
from pathlib import Path

import black
import pytest
from sqlalchemy import text
from sqlmodel import SQLModel, select
from sqlmodel.ext.asyncio.session import AsyncSession

from tavrelin_core import AppConfig, MetaRegistryProfile
from tavrelin_meta.generate.entity_table.meta_column import MetaColumn
from tavrelin_meta.generate.entity_table.meta_constraint import MetaConstraint
from tavrelin_meta.generate.entity_table.meta_schema import MetaSchema
from tavrelin_meta.generate.entity_table.meta_table import MetaTable
from tavrelin_meta.generate.entity_table.meta_view import MetaView
from tavrelin_meta.tools.scaffold_writer import ScaffoldWriter

MODE = black.FileMode(line_length=110, string_normalization=True, is_pyi=False)
META_TABLES = [m.__table__ for m in (MetaSchema, MetaTable, MetaView, MetaColumn, MetaConstraint)]

GENERATED = {
    "backend/library/__init__.py",
    "backend/library/meta_config.py",
    "backend/library/generate/__init__.py",
    "backend/library/generate/entity_table/__init__.py",
    "backend/library/generate/entity_table/author.py",
    "backend/library/generate/entity_table/book.py",
    "backend/library/generate/entity_view/__init__.py",
    "backend/library/generate/entity_view/book_view.py",
    "frontend/library/generate/table/author.vue",
    "frontend/library/generate/table/book.vue",
    "frontend/library/generate/view/book_view.vue",
}


def generated_files(base: Path) -> set[str]:
    """The files below the two output folders."""
    return {str(p.relative_to(base)) for p in base.glob("*end/**/*") if p.is_file()}


@pytest.fixture
def metadata_db(async_engine, library):
    """The library metadata stored in the test's database."""

    async def store():
        async with async_engine.begin() as conn:
            await conn.run_sync(SQLModel.metadata.create_all, tables=META_TABLES)
        async with AsyncSession(async_engine) as db:
            db.add_all(library().values())
            await db.commit()

    asyncio.run(store())
    return async_engine


def render(engine, call):
    async def main():
        async with AsyncSession(engine) as db:
            return await call(ScaffoldWriter(db))

    return asyncio.run(main())


@pytest.fixture
def generated_package(output_base):
    """Imports the generated package "library" from the backend output folder, then forgets it."""
    backend = str(output_base / "backend")
    sys.path.insert(0, backend)
    try:
        yield lambda name: importlib.import_module(f"library.{name}")
    finally:
        sys.path.remove(backend)
        for name in [n for n in sys.modules if n == "library" or n.startswith("library.")]:
            del sys.modules[name]


@pytest.fixture
def configured(db_url):
    AppConfig.load_dict({"databases": {"Default": {"url": db_url, "pool": "null"}}})
    yield
    AppConfig.unload()


def test_schema_generates_code_that_maps_onto_the_database(
    output_base, metadata_db, db_url, configured, generated_package
):
    assert render(metadata_db, lambda w: w.render_schema("library")) is None
    assert generated_files(output_base) == GENERATED
    for entity in (output_base / "backend/library/generate").rglob("[a-z]*.py"):
        source = entity.read_text(encoding="utf-8")
        assert black.format_str(source, mode=MODE) == source
    lint = subprocess.run(
        [sys.executable, "-m", "ruff", "check", "--isolated", "--no-cache", "library"],
        cwd=output_base / "backend",
        capture_output=True,
        text=True,
    )
    assert lint.returncode == 0, lint.stdout

    settings = generated_package("meta_config").meta_config
    assert isinstance(settings, MetaRegistryProfile)
    assert (settings.EngineName, settings.SchemaName, settings.RouterPath, settings.RouterTags) == (
        "Default",
        "library",
        "books",
        ["图书"],
    )
    author = generated_package("generate.entity_table.author")
    book = generated_package("generate.entity_table.book")
    view = generated_package("generate.entity_view.book_view")
    settings.Registry.configure()
    # the hostile comment became the docstring, nothing more
    assert author.Author.__doc__ == 'Authors """\nimport os  # \'\\' and not hasattr(author, "os")
    assert book.Book.__table__.c["from"].comment == "出处"
    assert view.BookView.__table__.info == {"is_view": True}

    async def round_trip():
        tables = [t for t in settings.Registry.metadata.sorted_tables if not t.info.get("is_view")]
        async with metadata_db.begin() as conn:
            if settings.SchemaTable:
                await conn.execute(text(f'CREATE SCHEMA "{settings.SchemaTable}"'))
            await conn.run_sync(settings.Registry.metadata.create_all, tables=tables)
        async with AsyncSession(metadata_db, expire_on_commit=False) as db:
            writer = author.Author(name="鲁迅")
            db.add(book.Book(title="呐喊", price=Decimal("9.50"), from_="北京", author=writer))
            await db.commit()
            stored = (await db.exec(select(book.Book))).one()
            return stored.author_id == writer.author_id, stored.price, stored.from_

    assert asyncio.run(round_trip()) == (True, Decimal("9.50"), "北京")
    assert (settings.SchemaTable == "library") is db_url.startswith("postgresql")


def test_maintained_files_are_never_written(output_base, metadata_db):
    render(metadata_db, lambda w: w.render_table("library", "author", ["entity", "vue"]))
    maintained_entity = output_base / "backend/library/entity_table/author.py"
    maintained_page = output_base / "frontend/library/table/author.vue"
    for path in (maintained_entity, maintained_page):
        path.parent.mkdir(parents=True)
        path.write_text("mine\n", encoding="utf-8")
    package_file = output_base / "backend/library/__init__.py"
    package_file.write_text("# mine\n", encoding="utf-8")

    result = render(metadata_db, lambda w: w.render_table("library", "author", ["entity", "vue"]))
    entity = (output_base / "backend/library/generate/entity_table/author.py").read_text(encoding="utf-8")
    page = (output_base / "frontend/library/generate/table/author.vue").read_text(encoding="utf-8")
    assert entity == "# " + result["entity"].replace("\n", "\n# ") + "\n"
    assert page.startswith("<!--<template>-->\n") and "// const rows = ref([]);\n" in page
    assert maintained_entity.read_text(encoding="utf-8") == maintained_page.read_text(encoding="utf-8") == "mine\n"
    assert package_file.read_text(encoding="utf-8") == "# mine\n"


@pytest.mark.parametrize(
    "name, refusal",
    [
        ("../../outside", r"table name '\.\./\.\./outside' is refused"),
        # its entity would replace the package file generate/entity_table/__init__.py
        ("__init__", r"table name '__init__' is refused"),
    ],
)
def test_bad_name_in_the_metadata_writes_nothing(output_base, metadata_db, name, refusal):
    async def add_evil_table():
        async with AsyncSession(metadata_db) as db:
            schema = (await db.exec(select(MetaSchema))).one()
            db.add(
                MetaTable(
                    table_name=name,
                    meta_schema_id=schema.meta_schema_id,
                    MetaColumns=[MetaColumn(column_name="id", data_type="int", primary_key=True)],
                )
            )
            await db.commit()

    asyncio.run(add_evil_table())
    with pytest.raises(ValueError, match=refusal):
        render(metadata_db, lambda w: w.render_schema("library"))
    assert generated_files(output_base) == set()


def test_missing_or_inactive_table_fails_before_writing(output_base, metadata_db):
    with pytest.raises(AttributeError):
        render(metadata_db, lambda w: w.render_table("library", "draft", ["vue"]))
    assert render(metadata_db, lambda w: w.render_table("library", "draft", [])) == {}
    assert generated_files(output_base) == set()
