"""MetaConverter: names that are no identifiers still give valid, faithful SQLModel code."""

import ast

import pytest

from tavrelin_meta.generate.entity_table.meta_column import MetaColumn
from tavrelin_meta.generate.entity_table.meta_schema import MetaSchema
from tavrelin_meta.generate.entity_table.meta_table import MetaTable
from tavrelin_meta.tools.meta_convert import MetaConverter


@pytest.mark.parametrize(
    "name, class_name",
    [("sys_user", "SysUser"), ("a-b c", "ABC"), ("2fa", "T2fa"), ("none", "None_"), ("用户表", "用户表"), (None, None)],
)
def test_class_names(name, class_name):
    assert MetaConverter.get_camel_name(name) == class_name
    assert MetaConverter.get_file_name(name) == name


def table(*columns, **kwargs):
    return MetaTable(table_name="t", MetaSchema=MetaSchema(schema_name="s"), MetaColumns=list(columns), **kwargs)


def test_odd_column_names_become_identifiers_that_keep_the_database_name():
    names = ["id", "class", "2nd", "metadata", "a b", "a_b", "x')\nimport os\n#"]
    model = table(*(MetaColumn(column_name=n, data_type="int", primary_key=(n == "id")) for n in names))
    columns = MetaConverter.get_database_columns(model, [])
    attrs = [c.name for c in columns]
    assert attrs[0] == "id" and len(set(attrs)) == len(attrs)
    assert all(a.isidentifier() and not a.startswith("_") for a in attrs)
    for name, column in zip(names, columns):
        source = f"{column.name}: {column.type} = {column.clazz}({', '.join(column.params)})"
        statement = ast.parse(source).body  # one statement, no injected code
        assert len(statement) == 1
        kwargs = {k.arg: k.value for k in statement[0].value.keywords}
        stored = ast.literal_eval(kwargs["sa_column_kwargs"])["name"] if "sa_column_kwargs" in kwargs else column.name
        assert stored == name


@pytest.mark.parametrize(
    "model, message",
    [
        (table(MetaColumn(column_name="a", data_type="int")), "has no primary key"),
        (table(MetaColumn(column_name="a", data_type="uuid", primary_key=True)), "unknown data type 'uuid'"),
    ],
)
def test_unusable_metadata_is_refused(model, message):
    with pytest.raises(ValueError, match=message):
        MetaConverter.get_database_columns(model, [])
