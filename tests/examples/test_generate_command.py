"""The example host's generate command, run on a demo schema into a folder."""

import asyncio
import importlib
import importlib.util
import runpy
import subprocess
import sys
from pathlib import Path

import pytest
from sqlalchemy import inspect, text
from sqlalchemy.ext.asyncio import create_async_engine
from sqlalchemy.pool import NullPool

from tavrelin_core import AppConfig, CoreUtil, DatabaseEngine, MetaRegistryProfile
from tavrelin_meta.tools import scaffold_writer

HOST_DIR = Path(__file__).resolve().parents[2] / "examples" / "host"


@pytest.fixture
def command(tmp_path, monkeypatch):
    monkeypatch.setenv("TAVRELIN_ROOT", str(HOST_DIR))
    AppConfig.load_dict({"databases": {"Default": {"url": f"sqlite+aiosqlite:///{tmp_path / 'meta.db'}"}}})
    spec = importlib.util.spec_from_file_location("example_host_generate", HOST_DIR / "generate.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    yield module.main
    AppConfig.unload()


def test_demo_schema_is_generated_into_the_folder(command, tmp_path, capsys):
    into = tmp_path / "code"
    written = command(["demo", "--demo", "--into", str(into)])
    relative = {str(p.relative_to(into)) for p in written}
    assert {
        "frontend/demo/generate/table/book.vue",
        "frontend/demo/generate/view/book_view.vue",
        "backend/demo/generate/entity_table/author.py",
        "backend/demo/generate/entity_view/book_view.py",
        "backend/demo/meta_config.py",
        "backend/demo/__init__.py",
    } <= relative
    assert capsys.readouterr().out.splitlines() == [str(p) for p in written]
    assert scaffold_writer.CoreUtil is CoreUtil  # the command puts the generator's CoreUtil back
    settings = runpy.run_path(str(into / "backend/demo/meta_config.py"))["meta_config"]
    assert isinstance(settings, MetaRegistryProfile) and settings.RouterPath == "demo"

    # a second run finds the stored schema and writes the same files again
    assert command(["demo", "--into", str(into)]) == written


def test_unknown_schema_without_demo(command, tmp_path):
    with pytest.raises(SystemExit, match="no metadata schema named 'nope'"):
        command(["nope", "--into", str(tmp_path)])


def test_demo_code_passes_the_linters_and_create_all_leaves_the_view_alone(tmp_path, monkeypatch, db_url):
    """The demo schema's generated code as a user lints and uses it: ruff's default rules and
    Black at the generator's width pass, Vue labels read as text, and create_all on an empty
    database makes the tables but never a table for the view."""
    monkeypatch.setenv("TAVRELIN_ROOT", str(HOST_DIR))
    AppConfig.load_dict({"databases": {"Default": {"url": db_url, "pool": "null"}}})
    spec = importlib.util.spec_from_file_location("example_host_generate", HOST_DIR / "generate.py")
    command = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(command)
    into = tmp_path / "code"
    try:
        command.main(["demo", "--demo", "--into", str(into)])
        backend = into / "backend"
        for tool in (["ruff", "check", "--isolated", "--no-cache"], ["black", "--check", "--line-length", "110"]):
            run = subprocess.run([sys.executable, "-m", *tool, "demo"], cwd=backend, capture_output=True, text=True)
            assert run.returncode == 0, run.stdout + run.stderr

        page = (into / "frontend/demo/generate/table/book.vue").read_text(encoding="utf-8")
        assert '{ prop: "title", label: "书名" },' in page and "\\u" not in page

        sys.path.insert(0, str(backend))
        try:
            settings = importlib.import_module("demo.meta_config").meta_config
            for name in ("entity_table.author", "entity_table.book", "entity_view.book_view"):
                importlib.import_module(f"demo.generate.{name}")
            asyncio.run(create_all_and_list(db_url, settings))
        finally:
            sys.path.remove(str(backend))
            for name in [n for n in sys.modules if n == "demo" or n.startswith("demo.")]:
                del sys.modules[name]
    finally:
        AppConfig.unload()
        asyncio.run(DatabaseEngine.dispose_all())


async def create_all_and_list(db_url, settings):
    engine = create_async_engine(db_url, poolclass=NullPool)
    schema = settings.SchemaTable or None
    try:
        async with engine.begin() as conn:
            if schema:
                await conn.execute(text(f'CREATE SCHEMA "{schema}"'))
            await conn.run_sync(settings.Registry.metadata.create_all)
            names = await conn.run_sync(
                lambda sync: (inspect(sync).get_table_names(schema), inspect(sync).get_view_names(schema))
            )
    finally:
        await engine.dispose()
    tables, views = names
    assert {"author", "book"} <= set(tables) and "book_view" not in tables and views == []


def test_lookup_demo_and_generator_demo_live_side_by_side(command, tmp_path, monkeypatch):
    # the look-up demo stores its schema (enumerations, no tables) in the same database first
    monkeypatch.syspath_prepend(str(HOST_DIR))
    spec = importlib.util.spec_from_file_location("example_host_choices", HOST_DIR / "choices.py")
    choices = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(choices)
    asyncio.run(choices._prepare(DatabaseEngine().get_async_engine("Default")))

    with pytest.raises(SystemExit, match=f"metadata schema '{choices.DEMO_SCHEMA}' has no active tables or views"):
        command([choices.DEMO_SCHEMA, "--into", str(tmp_path)])
    assert not any(tmp_path.rglob("*.py"))

    written = command(["demo", "--demo", "--into", str(tmp_path / "code")])
    assert any(path.name == "book.py" for path in written)
