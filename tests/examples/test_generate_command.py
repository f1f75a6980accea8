"""The example host's generate command, run on a demo schema into a folder."""

import asyncio
import importlib.util
import runpy
from pathlib import Path

import pytest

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

