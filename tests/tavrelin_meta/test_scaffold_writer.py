"""The code generator without a database: layout, template data, rendering and placement."""

from __future__ import annotations

import asyncio
import json
import runpy
from pathlib import Path
from types import SimpleNamespace

import black
import jinja2
import pytest

import tavrelin_core
import tavrelin_meta
from tavrelin_meta.tools import scaffold_writer as module
from tavrelin_meta.tools.scaffold_writer import ScaffoldWriter
from tavrelin_meta.tools.template_clazz import TemplateClazz, TemplateColumn

MODE = black.FileMode(line_length=110, string_normalization=True, is_pyi=False)
CONTEXT_KEYS = [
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
]


def run(awaitable):
    return asyncio.run(_await(awaitable))


async def _await(awaitable):
    return await awaitable


def files_under(folder: Path) -> set[str]:
    return {str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file() and "project" not in p.parts}


class FakeQuery:
    """Stands in for MetaQuery: answers from in-memory models and records every call."""

    def __init__(self, models, tables=(), views=()):
        self.models, self.tables, self.views, self.calls = models, list(tables), list(views), []

    async def get_tables_views_by_schema_name(self, db, schema_name, **kw):
        self.calls.append(("listing", db, schema_name, kw))
        return self.tables, self.views

    async def query_metatable(self, db, schema_name, table_name, **kw):
        self.calls.append(("table", db, schema_name, table_name, kw))
        return self.models.get(table_name)

    async def query_metaview(self, db, schema_name, view_name, **kw):
        self.calls.append(("view", db, schema_name, view_name, kw))
        return self.models.get(view_name)


@pytest.fixture
def query(monkeypatch, library):
    fake = FakeQuery(library())
    monkeypatch.setattr(module, "MetaQuery", fake)
    return fake


# ---------------------------------------------------------------- arguments and environment


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda w: w.render_schema(None), "argument 'schema_name' must be str, not None"),
        (lambda w: w.render_view("s", 1, []), "argument 'view_name' must be str, not int"),
        (lambda w: w.render_table("s", "t", ("vue",)), "argument 'files' must be list, not tuple"),
        (lambda w: w.render_table("s", "t"), "missing 1 required positional argument: 'files'"),
    ],
)
def test_driver_arguments_are_checked_at_the_call(output_base, call, text):
    with pytest.raises(TypeError) as caught:
        call(ScaffoldWriter())
    assert text in str(caught.value)


def test_environment(output_base):
    writer = ScaffoldWriter("session")
    env = writer._env
    assert writer._db == "session"
    assert isinstance(env, jinja2.Environment) and isinstance(env.loader, jinja2.FileSystemLoader)
    assert env.loader.searchpath == [str(Path(tavrelin_meta.__file__).parent / "templates")]
    assert (env.trim_blocks, env.lstrip_blocks, env.keep_trailing_newline, env.autoescape) == (True, True, True, False)
    assert env.filters["format_column"] == ScaffoldWriter.format_column
    assert set(env.filters) - set(jinja2.Environment().filters) == {"format_column"}


def test_a_configured_template_folder_replaces_the_shipped_one(output_base, library, monkeypatch):
    folder = output_base / "own"
    folder.mkdir()
    (folder / "table_vue.txt").write_text("<p>{{ table_name }}</p>\n", encoding="utf-8")
    monkeypatch.setenv("TAVRELIN_TEMPLATES", str(folder))
    assert run(ScaffoldWriter()._render_template(library()["book"], "table_vue.txt", is_view=False)) == "<p>book</p>\n"


# ---------------------------------------------------------------- format_column


@pytest.mark.parametrize(
    "column, text",
    [
        (TemplateColumn("a", "int", "Field", []), "a: int = Field()"),
        (TemplateColumn("a", "str", "Field", ["x=1", "y=2"]), "a: str = Field(x=1, y=2)"),
        (SimpleNamespace(name=1, type=None, clazz=2.5, params=("p",)), "1: None = 2.5(p)"),
    ],
)
def test_format_column(output_base, column, text):
    assert ScaffoldWriter.format_column(column) == text
    assert ScaffoldWriter().format_column(column=column) == text


def test_format_column_errors(output_base):
    with pytest.raises(TypeError, match="expected str instance, int found"):
        ScaffoldWriter.format_column(TemplateColumn("a", "int", "F", [1]))
    with pytest.raises(AttributeError, match="params"):
        ScaffoldWriter.format_column(SimpleNamespace(name="a", type="b", clazz="c"))
    template = ScaffoldWriter()._env.from_string("{{ c | format_column(1) }}")
    with pytest.raises(TypeError):
        template.render(c=TemplateColumn("a", "int", "F", []))


# ---------------------------------------------------------------- the template record


class RecordingConverter:
    """Stands in for MetaConverter; records its calls and answers with tags."""

    calls: list = []

    def __getattr__(self, name):
        def operation(*args):
            RecordingConverter.calls.append((name, args))
            return f"<{name}>"

        return operation


@pytest.fixture
def recorder(monkeypatch):
    RecordingConverter.calls = []
    monkeypatch.setattr(module, "MetaConverter", RecordingConverter())
    return RecordingConverter.calls


def constraint(kind, columns):
    return SimpleNamespace(constr_type=kind, constr_columns=json.dumps(columns))


def test_record_of_a_table(recorder):
    schema = SimpleNamespace(schema_name="s")
    model = SimpleNamespace(
        MetaSchema=schema,
        table_name="t",
        view_name=None,
        comment="c",
        MetaConstraints=[
            constraint("foreign_key", ["a", "b"]),
            constraint("unique", ["x"]),
            constraint("foreign_key", ["c"]),
            constraint("foreign_key", []),
            constraint("FOREIGN_KEY", ["no"]),
        ],
    )
    record = ScaffoldWriter._get_template_clazz(model, False)
    assert isinstance(record, TemplateClazz)
    assert (record.schema_name, record.table_name, record.view_name, record.comment) == ("s", "t", None, "c")
    assert record.file_name == "<get_file_name>" and record.class_name == "<get_camel_name>"
    foreign = ["a", "b", "c"]
    assert recorder == [
        ("get_file_name", ("t",)),
        ("get_camel_name", ("t",)),
        ("get_from_import", (model, False)),
        ("get_table_args", (model, False)),
        ("get_database_columns", (model, foreign)),
        ("get_response_columns", (model, foreign)),
        ("get_create_columns", (model, foreign)),
        ("get_update_columns", (model, foreign)),
        ("get_relation_columns", (model,)),
    ]
    assert record.table_args == "<get_table_args>" and record.relation_columns == "<get_relation_columns>"


@pytest.mark.parametrize("is_view", [True, "yes", 1])
def test_record_of_a_view_ignores_constraints(recorder, is_view):
    model = SimpleNamespace(MetaSchema=None, view_name="v", MetaConstraints=[constraint("foreign_key", ["a"])])
    record = ScaffoldWriter()._get_template_clazz(database_model=model, is_view=is_view)
    assert (record.schema_name, record.table_name, record.view_name, record.comment) == (None, None, "v", None)
    assert recorder[0] == ("get_file_name", ("v",))
    assert [c for c in recorder if c[0] == "get_database_columns"] == [("get_database_columns", (model, []))]
    assert [c[0] for c in recorder][-1] == "get_response_columns"
    assert (record.create_columns, record.update_columns, record.relation_columns) == ([], [], [])


@pytest.mark.parametrize(
    "attrs, name",
    [
        ({"table_name": "", "view_name": "v"}, "v"),
        ({"table_name": ""}, None),
        ({"table_name": "", "view_name": ""}, ""),
        ({"table_name": "t", "view_name": "v"}, "t"),
    ],
)
def test_name_is_the_first_true_of_table_and_view_name(recorder, attrs, name):
    model = SimpleNamespace(MetaSchema=SimpleNamespace(), MetaConstraints=[], **attrs)
    record = ScaffoldWriter._get_template_clazz(model, 0)
    assert recorder[0] == ("get_file_name", (name,)) and recorder[1] == ("get_camel_name", (name,))
    assert record.schema_name is None


def test_record_errors(recorder):
    with pytest.raises(AttributeError, match="MetaSchema"):
        ScaffoldWriter._get_template_clazz(SimpleNamespace(table_name="t"), False)
    broken = SimpleNamespace(
        MetaSchema=None,
        table_name="t",
        MetaConstraints=[SimpleNamespace(constr_type="foreign_key", constr_columns="[not json")],
    )
    with pytest.raises(json.JSONDecodeError):
        ScaffoldWriter._get_template_clazz(broken, False)


# ---------------------------------------------------------------- rendering


def test_render_passes_the_twelve_keys(output_base, library):
    seen = []

    class Template:
        def render(self, *args):
            seen.append(args)
            return "x = 1\n"

    writer = ScaffoldWriter()
    writer._env = SimpleNamespace(get_template=lambda name: Template())
    view = library()["book_view"]
    assert run(writer._render_template(view, "view_vue.txt")) == "x = 1\n"
    (context,) = seen[0]
    assert list(context) == CONTEXT_KEYS
    assert (context["view_name"], context["table_name"], context["create_columns"]) == ("book_view", None, [])


@pytest.mark.parametrize(
    "name, formatted",
    [("table_entity.txt", True), ("view_entity.txt", True), ("table_vue.txt", False), ("a_entity.txt.bak", False)],
)
def test_entities_are_formatted_with_black(output_base, library, name, formatted):
    models = library()
    folder = output_base / "tpl"
    folder.mkdir()
    (folder / name).write_text("x  =  {{ table_name | pprint }}\ny = 'q'\n", encoding="utf-8")
    writer = ScaffoldWriter()
    writer._env.loader = jinja2.FileSystemLoader(str(folder))
    text = run(writer._render_template(models["book"], name, is_view=False))
    assert text == ('x = "book"\ny = "q"\n' if formatted else "x  =  'book'\ny = 'q'\n")


def test_render_failures(output_base, library):
    writer = ScaffoldWriter()
    with pytest.raises(jinja2.TemplateNotFound):
        run(writer._render_template(library()["book"], "nope.txt", is_view=False))
    writer._env = jinja2.Environment(loader=jinja2.DictLoader({"bad_entity.txt": "def (\n"}))
    with pytest.raises(black.InvalidInput):
        run(writer._render_template(library()["book"], "bad_entity.txt", is_view=False))


def test_real_templates_render_valid_sources(output_base, library):
    models = library()
    writer = ScaffoldWriter()
    for name, is_view in (("book", False), ("author", False), ("book_view", True)):
        kind = "view" if is_view else "table"
        entity = run(writer._render_template(models[name], f"{kind}_entity.txt", is_view=is_view))
        assert black.format_str(entity, mode=MODE) == entity
        compile(entity, name, "exec")
        page = run(writer._render_template(models[name], f"{kind}_vue.txt", is_view=is_view))
        assert page.startswith("<template>\n") and page.endswith("</style>\n")


def test_page_labels_are_readable_text_that_cannot_close_the_script(output_base, library):
    author = library()["author"]
    author.MetaColumns[1].comment = "姓名</script><script>alert('x')</script>"
    page = run(ScaffoldWriter()._render_template(author, "table_vue.txt", is_view=False))
    label = '"姓名\\u003c/script\\u003e\\u003cscript\\u003ealert(\\u0027x\\u0027)\\u003c/script\\u003e"'
    assert f'{{ prop: "name", label: {label} }},' in page
    assert page.count("</script>") == 1


# ---------------------------------------------------------------- drivers and placement


@pytest.mark.parametrize(
    "files, keys, written",
    [
        ([], [], set()),
        (["vue"], ["vue"], {"frontend/library/generate/table/book.vue"}),
        (
            ["vue", "pdf", "entity"],
            ["vue", "entity"],
            {
                "frontend/library/generate/table/book.vue",
                "backend/library/generate/entity_table/book.py",
                "backend/library/generate/entity_table/__init__.py",
                "backend/library/generate/__init__.py",
                "backend/library/__init__.py",
                "backend/library/meta_config.py",
            },
        ),
    ],
)
def test_render_table_kinds(output_base, query, files, keys, written):
    result = run(ScaffoldWriter("db").render_table("library", "book", files))
    assert list(result) == keys
    assert files_under(output_base) == written
    assert query.calls == [("table", "db", "library", "book", {"is_active": True})]
    if "entity" in keys:
        entity = (output_base / "backend/library/generate/entity_table/book.py").read_text(encoding="utf-8")
        assert result["entity"] == entity and "class Book(" in entity


def test_subclass_steps_are_called_and_settings_written_once(output_base, query):
    calls = []

    class Counting(ScaffoldWriter):
        def _save_template_config(self, model):
            calls.append(("config", model.view_name))
            return super()._save_template_config(model)

        async def _save_template(self, *args):
            calls.append(("save", args[0]))
            return await super()._save_template(*args)

    result = run(Counting().render_view("library", "book_view", ["entity", "entity"]))
    assert list(result) == ["entity"]
    assert calls == [("save", "entity"), ("save", "entity"), ("config", "book_view")]
    assert (output_base / "backend/library/generate/entity_view/book_view.py").is_file()


def test_render_schema_renders_views_then_tables(output_base, monkeypatch, library):
    models = library()
    fake = FakeQuery(models, tables=[models["author"], models["book"]], views=[models["book_view"]])
    monkeypatch.setattr(module, "MetaQuery", fake)
    assert run(ScaffoldWriter("db").render_schema("library")) is None
    assert [c[:4] for c in fake.calls] == [
        ("listing", "db", "library", {"is_active": True}),
        ("view", "db", "library", "book_view"),
        ("table", "db", "library", "author"),
        ("table", "db", "library", "book"),
    ]
    assert "backend/library/generate/entity_view/__init__.py" in files_under(output_base)


def test_settings_module(output_base, library):
    model = library()["author"]
    model.MetaSchema.router_name = ""
    model.MetaSchema.router_tags = None
    model.MetaSchema.engine_name = "Nowhere"
    (output_base / "backend" / "library").mkdir(parents=True)
    ScaffoldWriter()._save_template_config(model)
    settings = runpy.run_path(str(output_base / "backend/library/meta_config.py"))["meta_config"]
    assert isinstance(settings, tavrelin_core.MetaRegistryProfile)
    assert (settings.EngineName, settings.SchemaName, settings.RouterPath, settings.RouterTags) == (
        "Nowhere",
        "library",
        "library",
        None,
    )


def test_settings_module_folder_is_not_created(output_base, library):
    with pytest.raises(FileNotFoundError):
        ScaffoldWriter()._save_template_config(library()["author"])


def test_absolute_output_folder(output_base, query, tmp_path_factory):
    elsewhere = tmp_path_factory.mktemp("elsewhere")
    query.models["book"].MetaSchema.output_frontend = str(elsewhere)
    run(ScaffoldWriter().render_table("library", "book", ["vue"]))
    assert (elsewhere / "library/generate/table/book.vue").is_file()
    assert files_under(output_base) == set()


@pytest.mark.parametrize(
    "content, commented",
    [
        ("a = 1\nb = 2\n", "# a = 1\n# b = 2\n# \n"),
        ("a = 1\r\nb = 2", "# a = 1\n# b = 2\n"),
    ],
)
@pytest.mark.parametrize("maintained_is_folder", [False, True])
def test_generated_entity_beside_a_maintained_one_is_commented_out(
    output_base, content, commented, maintained_is_folder
):
    maintained = output_base / "backend/s/entity_table/t.py"
    maintained.parent.mkdir(parents=True)
    if maintained_is_folder:
        maintained.mkdir()
    else:
        maintained.write_text("kept", encoding="utf-8")
    run(
        ScaffoldWriter()._save_template_file(
            content=content,
            output_path="backend",
            child_path="entity_table",
            schema_name="s",
            file_name="t",
            file_suffix="py",
        )
    )
    assert (output_base / "backend/s/generate/entity_table/t.py").read_bytes().decode() == commented
    assert maintained.is_dir() or maintained.read_text(encoding="utf-8") == "kept"


@pytest.mark.parametrize("suffix", ["py", "vue"])
def test_a_new_render_replaces_the_whole_generated_copy(output_base, suffix):
    writer = ScaffoldWriter()
    for content in ("é = 1\n" * 40, "x\n"):
        run(
            writer._save_template_file(
                content=content, output_path="o", child_path="c", schema_name="s", file_name="t", file_suffix=suffix
            )
        )
    assert (output_base / f"o/s/generate/c/t.{suffix}").read_bytes() == b"x\n"


def test_generated_page_beside_a_maintained_one_is_commented_out(output_base):
    maintained = output_base / "front/s/view/v.vue"
    maintained.parent.mkdir(parents=True)
    maintained.write_text("kept", encoding="utf-8")
    page = "<template>\n  <p/>\n</template>\n"
    writer = ScaffoldWriter()
    run(
        writer._save_template_file(
            content=page, output_path="front", child_path="view", schema_name="s", file_name="v", file_suffix="vue"
        )
    )
    generated = output_base / "front/s/generate/view/v.vue"
    assert generated.read_text(encoding="utf-8") == "<!--<template>-->\n<!--  <p/>-->\n<!--</template>-->\n"
    assert maintained.read_text(encoding="utf-8") == "kept"
    assert not (output_base / "front/s/generate/__init__.py").exists()


@pytest.mark.parametrize(
    "file_type, placed",
    [
        ("vue", "front/s/generate/table/t.vue"),
        ("vue+entity", "front/s/generate/table/t.vue"),
        ("an entity", "back/s/generate/entity_table/t.py"),
        ("pdf", None),
    ],
)
def test_save_template_places_by_containment(output_base, file_type, placed):
    model = SimpleNamespace(MetaSchema=SimpleNamespace(output_frontend="front", output_backend="back"))
    run(ScaffoldWriter()._save_template(file_type, model, "s", "t", "x = 1\n", "table"))
    generated = {p for p in files_under(output_base) if not p.endswith("__init__.py")}
    assert generated == ({placed} if placed else set())


@pytest.mark.parametrize(
    "schema, start, expected",
    [
        ("s", "out/s/generate/entity_table", ["out/s/generate/entity_table", "out/s/generate", "out/s"]),
        (
            "generate",
            "out/generate/generate/entity_view",
            ["out/generate/generate/entity_view", "out/generate/generate"],
        ),
        ("entity_table", "out/entity_table/generate/entity_table", ["out/entity_table/generate/entity_table"]),
        # no folder named like the schema: the walk ends three folders up, below the output folder
        ("nomatch", "out/a/b/c", ["out/a/b/c", "out/a/b", "out/a"]),
    ],
)
def test_package_file_walk(output_base, schema, start, expected):
    (output_base / start).mkdir(parents=True)
    existing = output_base / start / "__init__.py"
    existing.write_text("# mine\n", encoding="utf-8")
    run(ScaffoldWriter()._save_package_init_file(output_base / start, schema))
    found = sorted(str(p.parent.relative_to(output_base)) for p in output_base.rglob("__init__.py"))
    assert found == sorted(expected)
    assert existing.read_text(encoding="utf-8") == "# mine\n"
    other = output_base / expected[-1] / "__init__.py"
    assert other == existing or other.read_text(encoding="utf-8").startswith("# Package of generated code")


# ---------------------------------------------------------------- names that would leave the schema folder

BAD_NAMES = ["", ".", "..", "../up", "a/b", "a\\b", "a\0b", "/abs"]


@pytest.mark.parametrize("bad", BAD_NAMES)
@pytest.mark.parametrize(
    "call",
    [
        lambda w, bad: w.render_schema(bad),
        lambda w, bad: w.render_table(bad, "book", ["entity"]),
        lambda w, bad: w.render_table("library", bad, ["vue"]),
        lambda w, bad: w.render_view("library", bad, ["entity"]),
    ],
)
def test_bad_names_are_refused_at_the_call(output_base, query, call, bad):
    with pytest.raises(ValueError, match="must be one plain folder or file name"):
        call(ScaffoldWriter(), bad)
    assert query.calls == [] and files_under(output_base) == set()


@pytest.mark.parametrize("where", ["listing", "model schema", "file"])
def test_bad_names_from_metadata_are_refused_before_any_write(output_base, monkeypatch, library, where):
    models = library()
    writer = ScaffoldWriter()
    if where == "listing":
        evil = SimpleNamespace(table_name="../../evil")
        monkeypatch.setattr(module, "MetaQuery", FakeQuery(models, tables=[models["author"], evil]))
        call = writer.render_schema("library")
    elif where == "model schema":
        models["book"].MetaSchema.schema_name = ".."
        monkeypatch.setattr(module, "MetaQuery", FakeQuery(models))
        call = writer.render_table("library", "book", ["vue", "entity"])
    else:
        call = writer._save_template_file(
            content="x", output_path="o", child_path="c", schema_name="s", file_name="..", file_suffix="py"
        )
    with pytest.raises(ValueError, match="must be one plain folder or file name"):
        run(call)
    assert files_under(output_base) == set()


# ---------------------------------------------------------------- entity names that are no module name

NO_MODULE_NAMES = ["__init__", "9lives", "book-list", "book list"]


@pytest.mark.parametrize("bad", NO_MODULE_NAMES)
@pytest.mark.parametrize(
    "call",
    [
        lambda w, bad: w.render_table("library", bad, ["entity"]),
        lambda w, bad: w.render_view("library", bad, ["vue", "entity"]),
        lambda w, bad: w._save_template_file(
            content="x", output_path="o", child_path="entity_table", schema_name="s", file_name=bad, file_suffix="py"
        ),
    ],
)
def test_entity_names_must_be_module_names(output_base, query, call, bad):
    with pytest.raises(ValueError, match=f"name {bad!r} is refused: an entity's name must be a Python identifier"):
        run(call(ScaffoldWriter(), bad))
    assert query.calls == [] and files_under(output_base) == set()


def test_a_table_named_like_the_package_file_is_refused_before_any_write(output_base, monkeypatch, library):
    models = library()
    package_file = SimpleNamespace(table_name="__init__")
    monkeypatch.setattr(module, "MetaQuery", FakeQuery(models, tables=[models["author"], package_file]))
    with pytest.raises(ValueError, match="table name '__init__' is refused"):
        run(ScaffoldWriter().render_schema("library"))
    assert files_under(output_base) == set()
