"""Fixtures of the code-generator tests: an output base and a small library schema."""

from __future__ import annotations

import json

import pytest

from tavrelin_meta.generate.entity_table.meta_column import MetaColumn
from tavrelin_meta.generate.entity_table.meta_constraint import MetaConstraint
from tavrelin_meta.generate.entity_table.meta_schema import MetaSchema
from tavrelin_meta.generate.entity_table.meta_table import MetaTable
from tavrelin_meta.generate.entity_table.meta_view import MetaView

# A comment that would break out of a docstring or a comment line if pasted raw.
HOSTILE_COMMENT = 'Authors """\nimport os  # \'\\'


@pytest.fixture
def output_base(tmp_path, monkeypatch):
    """The generator's output base (tmp_path): the parent of a project root; the templates are
    the shipped ones."""
    root = tmp_path / "project"
    root.mkdir()
    monkeypatch.setenv("TAVRELIN_ROOT", str(root))
    monkeypatch.delenv("TAVRELIN_TEMPLATES", raising=False)
    return tmp_path


def _fk(columns, ref_table, ref_columns):
    return MetaConstraint(
        constr_type="foreign_key",
        constr_columns=json.dumps(columns),
        ref_table=ref_table,
        ref_columns=json.dumps(ref_columns),
    )


def build_library(schema_name: str = "library") -> dict:
    """Unsaved metadata by name: tables author and book (a foreign key to author, a column
    named like a keyword), the inactive table draft and the view book_view."""
    schema = MetaSchema(schema_name=schema_name, router_name="books", router_tags="图书")
    author = MetaTable(
        table_name="author",
        comment=HOSTILE_COMMENT,
        MetaSchema=schema,
        MetaColumns=[
            MetaColumn(column_name="author_id", data_type="int", primary_key=True, nullable=False, sort=1),
            MetaColumn(column_name="name", data_type="str", length=100, nullable=False, comment="姓名", sort=2),
        ],
    )
    book = MetaTable(
        table_name="book",
        comment="图书",
        MetaSchema=schema,
        MetaColumns=[
            MetaColumn(column_name="book_id", data_type="int", primary_key=True, sort=1),
            MetaColumn(column_name="title", data_type="str", length=200, nullable=False, sort=2),
            MetaColumn(column_name="author_id", data_type="int", nullable=False, sort=3),
            MetaColumn(column_name="from", data_type="text", comment="出处", sort=4),
            MetaColumn(column_name="price", data_type="decimal", length=10, scale=2, sort=5),
        ],
        MetaConstraints=[
            _fk(["author_id"], "author", ["author_id"]),
            MetaConstraint(constr_type="unique", constr_columns='["title", "author_id"]'),
        ],
    )
    draft = MetaTable(
        table_name="draft",
        is_active=False,
        MetaSchema=schema,
        MetaColumns=[MetaColumn(column_name="draft_id", data_type="int", primary_key=True)],
    )
    book_view = MetaView(
        view_name="book_view",
        comment="图书一览",
        MetaSchema=schema,
        MetaColumns=[
            MetaColumn(column_name="title", data_type="str", sort=1),
            MetaColumn(column_name="author_name", data_type="str", sort=2),
        ],
    )
    return {"author": author, "book": book, "draft": draft, "book_view": book_view}


@pytest.fixture
def library():
    """The builder of the library metadata (call it for fresh, unsaved rows)."""
    return build_library
