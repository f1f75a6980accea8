"""What the generator's templates see: ``TemplateClazz`` for a table or view, ``TemplateColumn``
for one of its fields.

Every text here that ends up in generated Python source is already source: an identifier
checked by ``MetaConverter``, a type expression from its fixed table, or a literal made with
``repr``. Templates may paste these texts; raw metadata values (``comment``, ``table_name``)
must go through a literal-making filter instead.
"""

from __future__ import annotations

from dataclasses import dataclass, field


@dataclass
class TemplateColumn:
    # attribute name in the generated class (a checked identifier)
    name: str
    # annotation source, e.g. "int | None"
    type: str
    # what the attribute is assigned from: "sqlmodel.Field" or "sqlmodel.Relationship"
    clazz: str
    # keyword arguments of that call, as source texts ("primary_key=True")
    params: list[str] = field(default_factory=list)
    # the column's name in the database, and a label for pages (its comment, else its name)
    column_name: str = ""
    label: str = ""
    # the import that makes the annotation's names known to type checkers and linters
    # (relationships: "from .author import Author"), or ""
    type_import: str = ""


@dataclass
class TemplateClazz:
    schema_name: str | None
    table_name: str | None
    view_name: str | None
    comment: str | None
    file_name: str | None
    class_name: str | None
    # source of the class's __table_args__
    table_args: str = ""
    # import lines of the generated module
    from_imports: list[str] = field(default_factory=list)
    database_columns: list[TemplateColumn] = field(default_factory=list)
    response_columns: list[TemplateColumn] = field(default_factory=list)
    # tables only; a view's record keeps these empty
    create_columns: list[TemplateColumn] = field(default_factory=list)
    update_columns: list[TemplateColumn] = field(default_factory=list)
    relation_columns: list[TemplateColumn] = field(default_factory=list)
