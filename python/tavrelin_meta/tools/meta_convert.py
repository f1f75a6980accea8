"""``MetaConverter``: from metadata models to the names, imports, table arguments and column
lists of a generated SQLModel module.

Everything returned as source text is safe to paste into Python: names are checked
identifiers, types come from a fixed table, and metadata values are written with ``repr``.
A metadata name that is no usable identifier keeps its database name through
``sa_column_kwargs`` while the attribute gets a usable one.
"""

from __future__ import annotations

import json
import keyword
import re
import unicodedata
from dataclasses import dataclass
from typing import Any

from sqlmodel import SQLModel

from tavrelin_meta.tools.template_clazz import TemplateColumn

# data type -> (annotation source, sa_type source or None)
_TYPES: dict[str, tuple[str, str | None]] = {
    "int": ("int", None),
    "bigint": ("int", "sqlalchemy.BigInteger"),
    "str": ("str", None),
    "text": ("str", "sqlalchemy.Text"),
    "bool": ("bool", None),
    "float": ("float", None),
    "decimal": ("decimal.Decimal", None),
    "date": ("datetime.date", None),
    "datetime": ("datetime.datetime", None),
    "time": ("datetime.time", None),
    "json": ("typing.Any", "sqlalchemy.JSON"),
    "bytes": ("bytes", None),
}

# Names a generated class body must not rebind: what its annotations and calls use, and
# everything SQLModel and Pydantic define on a model.
_RESERVED = frozenset(
    {"typing", "datetime", "decimal", "sqlalchemy", "sqlmodel", "meta_config", "int", "str", "bool", "float", "bytes"}
    | set(dir(SQLModel))
    | {"metadata", "registry"}
)

_FIELD = "sqlmodel.Field"
_RELATIONSHIP = "sqlmodel.Relationship"


def _identifier(text: str, prefix: str) -> str:
    """``text`` made into an identifier the parser keeps as it is."""
    if not (text.isascii() and text.isidentifier() and not text.startswith("_")):
        name = unicodedata.normalize("NFKC", re.sub(r"\W", "_", text))
        name = "".join(c for c in name if ("a" + c).isidentifier())
        if not name.isidentifier() or name.startswith("_"):
            name = prefix + name
        text = name
    if keyword.iskeyword(text) or text in _RESERVED:
        text += "_"
    return text


def _module_name(name: str) -> bool:
    """Whether a table name, the stem of its entity file, can be imported as a module."""
    return name.isascii() and name.isidentifier() and not keyword.iskeyword(name)


def _unique(name: str, taken: set[str]) -> str:
    candidate, number = name, 2
    while candidate in taken:
        candidate, number = f"{name}_{number}", number + 1
    taken.add(candidate)
    return candidate


def _json_names(text: str | None, what: str) -> list[str]:
    names = json.loads(text) if text else []
    if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
        raise ValueError(f"{what} must be a JSON array of column names, not {text!r}")
    return names


@dataclass
class _Column:
    """One metadata column as the generated module sees it."""

    attr: str
    column_name: str
    annotation: str
    sa_type: str | None
    nullable: bool
    primary_key: bool
    # an integer key the database numbers itself
    generated_key: bool
    length: int | None
    scale: int | None
    data_type: str
    comment: str | None


@dataclass
class _ForeignKey:
    columns: list[str]
    ref_table: str
    ref_columns: list[str]


class _Shape:
    """A table or view model read once: its columns, foreign keys and unique constraints."""

    def __init__(self, model: Any) -> None:
        self.table_name = getattr(model, "table_name", None)
        self.view_name = getattr(model, "view_name", None)
        self.label = self.table_name or self.view_name or "?"
        self.is_view = self.table_name is None and self.view_name is not None
        constraints = list(getattr(model, "MetaConstraints", None) or ())
        self.columns = self._columns(list(getattr(model, "MetaColumns", None) or ()), constraints)
        self.attrs = {c.column_name: c.attr for c in self.columns}
        self.foreign_keys: list[_ForeignKey] = []
        self.unique: list[list[str]] = []
        for constraint in constraints:
            if constraint.constr_type == "foreign_key":
                self._add_foreign_key(constraint)
            elif constraint.constr_type == "unique":
                self.unique.append(self._known(_json_names(constraint.constr_columns, "constr_columns")))

    def _columns(self, rows: list[Any], constraints: list[Any]) -> list[_Column]:
        if not rows:
            return []
        keys = {c.column_name for c in rows if getattr(c, "primary_key", False)}
        for constraint in constraints:
            if constraint.constr_type == "primary_key":
                keys.update(_json_names(constraint.constr_columns, "constr_columns"))
        if not keys:
            if not self.is_view:
                raise ValueError(f"table {self.label!r} has no primary key column")
            # a view has no key of its own; the mapper needs one, so the first column serves
            keys = {rows[0].column_name}
        taken: set[str] = set()
        columns = []
        for row in rows:
            data_type = (row.data_type or "").strip().lower()
            if data_type not in _TYPES:
                raise ValueError(
                    f"column {self.label}.{row.column_name}: unknown data type {row.data_type!r} "
                    f"(known: {', '.join(_TYPES)})"
                )
            annotation, sa_type = _TYPES[data_type]
            primary_key = row.column_name in keys
            columns.append(
                _Column(
                    attr=_unique(_identifier(row.column_name, "f_"), taken),
                    column_name=row.column_name,
                    annotation=annotation,
                    sa_type=sa_type,
                    nullable=bool(getattr(row, "nullable", True)) and not primary_key,
                    primary_key=primary_key,
                    generated_key=(
                        primary_key and len(keys) == 1 and data_type in ("int", "bigint") and not self.is_view
                    ),
                    length=getattr(row, "length", None),
                    scale=getattr(row, "scale", None),
                    data_type=data_type,
                    comment=getattr(row, "comment", None),
                )
            )
        return columns

    def _add_foreign_key(self, constraint: Any) -> None:
        columns = self._known(_json_names(constraint.constr_columns, "constr_columns"))
        ref_columns = _json_names(constraint.ref_columns, "ref_columns")
        if not columns:
            return
        if not constraint.ref_table or len(ref_columns) != len(columns):
            raise ValueError(f"foreign key of {self.label!r} over {columns} needs ref_table and as many ref_columns")
        self.foreign_keys.append(_ForeignKey(columns, constraint.ref_table, ref_columns))

    def _known(self, names: list[str]) -> list[str]:
        missing = [n for n in names if n not in self.attrs]
        if missing:
            raise ValueError(f"constraint of {self.label!r} names unknown columns {missing}")
        return names

    def table_constraints(self) -> list[str]:
        """Constraints that need __table_args__: composite foreign keys and unique constraints."""
        out = []
        for fk in self.foreign_keys:
            if len(fk.columns) > 1:
                targets = ", ".join(f"meta_config.SchemaForeignKey + {f'{fk.ref_table}.{c}'!r}" for c in fk.ref_columns)
                out.append(f"sqlalchemy.ForeignKeyConstraint({fk.columns!r}, [{targets}])")
        for names in self.unique:
            out.append(f"sqlalchemy.UniqueConstraint({', '.join(repr(n) for n in names)})")
        return out


class MetaConverter:
    """Class methods only."""

    # ------------------------------------------------------------------ names
    @classmethod
    def get_file_name(cls, name: str | None) -> str | None:
        """The stem of the generated files: the table or view name itself."""
        return name

    @classmethod
    def get_camel_name(cls, name: str | None) -> str | None:
        """``sys_user`` -> ``SysUser``; always a usable class name (none stays none)."""
        if name is None:
            return None
        words = re.split(r"[\W_]+", name)
        camel = "".join(word[:1].upper() + word[1:] for word in words)
        return _identifier(camel, "T")

    # ------------------------------------------------------------------ module parts
    @classmethod
    def get_from_import(cls, model: Any, is_view: Any) -> list[str]:
        """The module's import lines, grouped and ordered as isort writes them: the standard
        library, a blank line, then the third-party packages."""
        shape = _Shape(model)
        sources = " ".join(f"{c.annotation} {c.sa_type or ''}" for c in shape.columns)
        used = {module for module in ("datetime", "decimal", "typing", "sqlalchemy") if module + "." in sources}
        if not is_view and shape.table_constraints():
            used.add("sqlalchemy")
        if not is_view and cls.get_relation_columns(model):
            used.add("typing")  # typing.Optional and typing.TYPE_CHECKING
        standard = sorted(used & {"datetime", "decimal", "typing"})
        third_party = sorted((used - set(standard)) | {"sqlmodel"})
        lines = [f"import {module}" for module in standard]
        if standard:
            lines.append("")
        return lines + [f"import {module}" for module in third_party]

    @classmethod
    def get_table_args(cls, model: Any, is_view: Any) -> str:
        """Source of ``__table_args__``: composite keys and unique constraints, then options."""
        options = ["'schema': meta_config.SchemaTable"]
        comment = getattr(model, "comment", None)
        if comment:
            options.append(f"'comment': {comment!r}")
        if is_view:
            options.append("'info': {'is_view': True}")
        settings = "{" + ", ".join(options) + "}"
        constraints = [] if is_view else _Shape(model).table_constraints()
        # a tuple, never a bare dict: a class attribute holding a mutable value is what linters flag
        return "(" + "".join(f"{c}, " for c in constraints) + settings + ",)"

    # ------------------------------------------------------------------ column lists
    @classmethod
    def get_database_columns(cls, model: Any, foreign_fields: list[str]) -> list[TemplateColumn]:
        """The mapped columns, with keys, lengths, types and single-column foreign keys."""
        shape = _Shape(model)
        targets = {}
        for fk in shape.foreign_keys:
            if len(fk.columns) == 1 and fk.columns[0] in foreign_fields:
                targets[fk.columns[0]] = f"{fk.ref_table}.{fk.ref_columns[0]}"
        result = []
        for column in shape.columns:
            params = []
            if column.generated_key or column.nullable:
                params.append("default=None")
            if column.primary_key:
                params.append("primary_key=True")
            if column.column_name in targets:
                params.append(f"foreign_key=meta_config.SchemaForeignKey + {targets[column.column_name]!r}")
            params.extend(cls._type_params(column))
            kwargs = {}
            if column.attr != column.column_name:
                kwargs["name"] = column.column_name
            if column.comment:
                kwargs["comment"] = column.comment
            if kwargs:
                params.append(f"sa_column_kwargs={kwargs!r}")
            result.append(cls._template_column(column, cls._optional(column), params))
        return result

    @classmethod
    def get_response_columns(cls, model: Any, foreign_fields: list[str]) -> list[TemplateColumn]:
        """Every column, as a response model reads it."""
        return [
            cls._plain(column, cls._optional(column), column.nullable or column.generated_key, checks=False)
            for column in _Shape(model).columns
        ]

    @classmethod
    def get_create_columns(cls, model: Any, foreign_fields: list[str]) -> list[TemplateColumn]:
        """The columns a caller gives to create a row: all but a key the database numbers."""
        return [
            cls._plain(column, cls._optional(column), column.nullable)
            for column in _Shape(model).columns
            if not column.generated_key
        ]

    @classmethod
    def get_update_columns(cls, model: Any, foreign_fields: list[str]) -> list[TemplateColumn]:
        """The columns a caller may change: every non-key column, each optional."""
        return [
            cls._plain(column, f"{column.annotation} | None", True)
            for column in _Shape(model).columns
            if not column.primary_key
        ]

    @classmethod
    def get_relation_columns(cls, model: Any) -> list[TemplateColumn]:
        """A many-to-one relationship per single-column foreign key to another table whose
        entity module can be imported by name (the import a type checker needs comes along)."""
        shape = _Shape(model)
        taken = set(shape.attrs.values())
        class_name = cls.get_camel_name(shape.label)
        result = []
        for fk in shape.foreign_keys:
            if len(fk.columns) != 1 or fk.ref_table == shape.table_name or not _module_name(fk.ref_table):
                continue
            attr = shape.attrs[fk.columns[0]]
            base = attr[:-3] if attr.endswith("_id") and len(attr) > 3 else f"{attr}_ref"
            name = _unique(_identifier(base, "r_"), taken)
            kwargs = {"foreign_keys": f"[{class_name}.{attr}]"}
            target = cls.get_camel_name(fk.ref_table)
            result.append(
                TemplateColumn(
                    name=name,
                    # the class stays a name in quotes: SQLAlchemy resolves it when mappers configure
                    type=f"typing.Optional[{target!r}]",
                    clazz=_RELATIONSHIP,
                    params=[f"sa_relationship_kwargs={kwargs!r}"],
                    column_name=fk.columns[0],
                    label=fk.ref_table,
                    type_import=f"from .{fk.ref_table} import {target}",
                )
            )
        return result

    # ------------------------------------------------------------------ helpers
    @staticmethod
    def _optional(column: _Column) -> str:
        if column.nullable or column.generated_key:
            return f"{column.annotation} | None"
        return column.annotation

    @staticmethod
    def _type_params(column: _Column) -> list[str]:
        params = []
        if column.data_type == "str" and column.length:
            params.append(f"max_length={int(column.length)}")
        if column.data_type == "decimal":
            if column.length:
                params.append(f"max_digits={int(column.length)}")
            if column.scale is not None:
                params.append(f"decimal_places={int(column.scale)}")
        if column.sa_type:
            params.append(f"sa_type={column.sa_type}")
        return params

    @classmethod
    def _plain(cls, column: _Column, annotation: str, optional: bool, checks: bool = True) -> TemplateColumn:
        """A column of a plain (unmapped) model; ``checks`` keeps the length and digit limits."""
        params = ["default=None"] if optional else []
        if checks:
            params.extend(p for p in cls._type_params(column) if not p.startswith("sa_type="))
        return cls._template_column(column, annotation, params)

    @staticmethod
    def _template_column(column: _Column, annotation: str, params: list[str]) -> TemplateColumn:
        return TemplateColumn(
            name=column.attr,
            type=annotation,
            clazz=_FIELD,
            params=params,
            column_name=column.column_name,
            label=column.comment or column.column_name,
        )
