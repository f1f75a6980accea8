"""Enumeration look-ups over real enumeration rows, on SQLite and PostgreSQL."""

import asyncio

import pytest
from sqlmodel import SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

import tavrelin_core
from support.sessions import run_in_session
from tavrelin_meta.generate.entity_table.meta_schema import MetaSchema
from tavrelin_meta.generate.entity_table.sys_enum_field import EnumField, EnumFieldResponse, EnumValues
from tavrelin_meta.schema.enum import ChoiceLookupRequest
from tavrelin_meta.tools import choice_lookup
from tavrelin_meta.tools.choice_lookup import ChoiceLookup

# schema -> (field name, label, active) -> [(label, value, parent, disabled, active)]
ROWS = {
    "shop": {
        ("gender", "性别", True): [
            ("男", "m", None, False, True),
            ("女", "f", None, False, True),
            ("未知", "u", None, True, True),
            ("旧", "x", None, False, False),
        ],
        ("province", "省份", True): [("浙江", "zj", None, False, True), ("江苏", "js", None, False, True)],
        ("city", "城市", True): [
            ("杭州", "hz", "zj", False, True),
            ("宁波", "nb", "zj", False, True),
            ("南京", "nj", "js", False, True),
            ("温州", "wz", "zj", False, False),
        ],
        ("retired", "停用", False): [("值", "v", None, False, True)],
        ("empty", "空", True): [("无", "n", None, False, False)],
    },
    "crm": {("gender", "客户性别", True): [("男", "1", None, False, True)]},
}


def values(*rows):
    return [{"label": label, "value": value, "disabled": disabled} for label, value, disabled in rows]


GENDER = values(("男", "m", False), ("女", "f", False), ("未知", "u", True))
PROVINCE = values(("浙江", "zj", False), ("江苏", "js", False))
CITY_ZJ = values(("杭州", "hz", False), ("宁波", "nb", False))
CITY_JS = values(("南京", "nj", False))
CITY = CITY_ZJ + CITY_JS
EVERY_FIELD = {"gender": GENDER, "province": PROVINCE, "city": CITY, "empty": []}


async def seed(db):
    for schema_name, fields in ROWS.items():
        schema = MetaSchema(schema_name=schema_name)
        db.add(schema)
        await db.flush()
        for (field_name, field_label, active), rows in fields.items():
            field = EnumField(
                meta_schema_id=schema.meta_schema_id, field_name=field_name, field_label=field_label, is_active=active
            )
            db.add(field)
            await db.flush()
            for label, value, parent, disabled, value_active in rows:
                db.add(
                    EnumValues(
                        enum_field_id=field.enum_field_id,
                        enum_label=label,
                        enum_value=value,
                        enum_pid=parent,
                        enum_disabled=disabled,
                        is_active=value_active,
                    )
                )
    await db.commit()


@pytest.fixture
def lookup(async_engine):
    """Runs `action(db)` in a fresh session over the seeded rows."""

    async def prepare():
        async with async_engine.begin() as connection:
            tables = [MetaSchema.__table__, EnumField.__table__, EnumValues.__table__]
            await connection.run_sync(SQLModel.metadata.create_all, tables=tables)
        async with AsyncSession(async_engine) as db:
            await seed(db)

    asyncio.run(prepare())

    return lambda action: run_in_session(async_engine, action)


class Recorder:
    """Stands in for QueryService in the module namespace: passes calls on and keeps them."""

    def __init__(self):
        self.lookups, self.requests = [], []

    async def query_columns_one(self, **kwargs):
        self.lookups.append(kwargs)
        return await tavrelin_core.QueryService.query_columns_one(**kwargs)

    async def query(self, db, **kwargs):
        assert kwargs["model_class"] is EnumField and kwargs["response_class"] is EnumFieldResponse
        self.requests.append(kwargs["query_request"])
        return await tavrelin_core.QueryService.query(db, **kwargs)


@pytest.fixture
def recorder(monkeypatch):
    spy = Recorder()
    monkeypatch.setattr(choice_lookup, "QueryService", spy)
    return spy


@pytest.mark.parametrize(
    "call",
    [
        lambda: ChoiceLookup.query_schema("shop", None),
        lambda: ChoiceLookup.query_schema(schema_name="shop"),
        lambda: ChoiceLookup.query_field(db=None, schema_name="shop"),
        lambda: ChoiceLookup.query_field(None, schema_name="shop", quest_request=None),
    ],
)
def test_public_operations_refuse_bad_calls_before_running(call):
    with pytest.raises(TypeError):
        call()


def test_query_schema_lists_the_active_fields_of_that_schema(lookup):
    shop = lookup(lambda db: ChoiceLookup.query_schema(schema_name="shop", db=db))
    assert shop == [
        {"name": "gender", "label": "性别"},
        {"name": "province", "label": "省份"},
        {"name": "city", "label": "城市"},
        {"name": "empty", "label": "空"},
    ]
    crm = lookup(lambda db: ChoiceLookup.query_schema(schema_name="crm", db=db))
    assert crm == [{"name": "gender", "label": "客户性别"}]


@pytest.mark.parametrize("schema_name", ["nope", "shop' OR '1'='1", "%"])
def test_unknown_schema_gives_empty_answers_after_one_lookup(lookup, recorder, schema_name):
    first = lookup(lambda db: ChoiceLookup.query_schema(schema_name=schema_name, db=db))
    second = lookup(lambda db: ChoiceLookup.query_schema(schema_name=schema_name, db=db))
    assert first == [] and first is not second
    request = ChoiceLookupRequest(key=["gender"])
    assert lookup(lambda db: ChoiceLookup.query_field(db=db, schema_name=schema_name, quest_request=request)) == {}
    assert recorder.requests == []
    assert [call["condition"] for call in recorder.lookups] == [
        {"field": "schema_name", "op": "=", "val": schema_name}
    ] * 3
    assert all(call["model_class"] is MetaSchema for call in recorder.lookups)


# request -> (answer in key order, number of field queries)
FIELD_CASES = {
    "every field": ({}, EVERY_FIELD, 1),
    "empty key ignores names": ({"key": [], "name": ["x"]}, EVERY_FIELD, 1),
    "one key": ({"key": ["gender"]}, {"gender": GENDER}, 1),
    "two keys": ({"key": ["province", "city"]}, {"province": PROVINCE, "city": CITY}, 1),
    "two keys, no parents": (
        {"key": ["province", "city"], "pid": ["-1", "-1"]},
        {"province": PROVINCE, "city": CITY},
        1,
    ),
    "parent for the second key": (
        {"key": ["province", "city"], "pid": ["-1", "zj"]},
        {"province": PROVINCE, "city": CITY_ZJ},
        2,
    ),
    "none parent": ({"key": ["city"], "pid": [None]}, {"city": CITY}, 1),
    "more parents than keys": (
        {"key": ["city", "province"], "pid": ["-1", "-1", "-1"]},
        {"city": CITY, "province": PROVINCE},
        2,
    ),
    "same key twice keeps the later": ({"key": ["city", "city"], "pid": ["zj", "js"]}, {"city": CITY_JS}, 2),
    "parent without children": ({"key": ["city"], "pid": ["sh"]}, {"city": []}, 1),
    "display names": ({"key": ["province", "city"], "name": ["省", "市"]}, {"省": PROVINCE, "市": CITY}, 1),
    "shared display name keeps the later": (
        {"key": ["province", "city"], "pid": ["-1", "js"], "name": ["地区", "地区"]},
        {"地区": CITY_JS},
        2,
    ),
    "unknown field": ({"key": ["nope"]}, {}, 1),
    "inactive field": ({"key": ["retired", "gender"]}, {"gender": GENDER}, 1),
}


@pytest.mark.parametrize(("request_args", "answer", "queries"), FIELD_CASES.values(), ids=FIELD_CASES.keys())
def test_query_field_answers(lookup, recorder, request_args, answer, queries):
    request = ChoiceLookupRequest(**request_args)
    result = lookup(lambda db: ChoiceLookup.query_field(db=db, schema_name="shop", quest_request=request))
    assert list(result.items()) == list(answer.items())
    assert len(recorder.lookups) == 1 and len(recorder.requests) == queries
    if not request_args.get("key"):
        assert [entry["field"] for entry in recorder.requests[0].filter] == ["meta_schema_id", "is_active"]


def test_field_queries_carry_the_key_and_parent_conditions(lookup, recorder):
    def extra(request):
        return request.filter[2:], request.filter_relation[1:]

    request = ChoiceLookupRequest(key=["province", "city"], pid=["-1", "zj"])
    lookup(lambda db: ChoiceLookup.query_field(db=db, schema_name="shop", quest_request=request))
    assert [extra(r) for r in recorder.requests] == [
        ([{"field": "field_name", "op": "=", "val": "province"}], []),
        (
            [{"field": "field_name", "op": "=", "val": "city"}],
            [{"field": "EnumValues.enum_pid", "op": "=", "val": "zj"}],
        ),
    ]
    recorder.requests.clear()
    request = ChoiceLookupRequest(key=["province", "city"], pid=["-1", "-1"])
    lookup(lambda db: ChoiceLookup.query_field(db=db, schema_name="shop", quest_request=request))
    assert [extra(r) for r in recorder.requests] == [
        ([{"field": "field_name", "op": "in", "val": ["province", "city"]}], [])
    ]


@pytest.mark.parametrize(
    ("request_args", "error", "queries"),
    [
        ({"key": ["province", "city"], "pid": []}, IndexError, 0),
        ({"key": ["province", "city"], "pid": ["-1"]}, IndexError, 1),
        ({"key": ["province", "city"], "name": ["省"]}, IndexError, 1),
    ],
)
def test_short_parallel_lists_fail_after_the_queries_before_them(lookup, recorder, request_args, error, queries):
    request = ChoiceLookupRequest(**request_args)
    with pytest.raises(error):
        lookup(lambda db: ChoiceLookup.query_field(db=db, schema_name="shop", quest_request=request))
    assert len(recorder.requests) == queries


def test_inner_steps_are_looked_up_on_the_class(lookup):
    class Nodes(ChoiceLookup):
        @classmethod
        async def _query_field_no_pid(cls, db, key_length, quest_request, schema):
            assert (key_length, schema.schema_name) == (1, "shop")
            return [{"name": "gender"}, {"name": "gender", "children": None}, {"name": "other", "children": [1]}]

    plain = ChoiceLookupRequest(key=["gender"])
    answer = lookup(lambda db: Nodes.query_field(db=db, schema_name="shop", quest_request=plain))
    assert answer == {"gender": [], "other": [1]}

    named = ChoiceLookupRequest(key=["gender"], name=["性别"])
    with pytest.raises(ValueError):
        lookup(lambda db: Nodes.query_field(db=db, schema_name="shop", quest_request=named))


def test_fields_without_children_get_their_own_empty_lists(lookup):
    class Bare(ChoiceLookup):
        @classmethod
        async def _query_field_all(cls, db, schema):
            return [{"name": "a"}, {"name": "b"}]

    answer = lookup(lambda db: Bare.query_field(db=db, schema_name="shop", quest_request=ChoiceLookupRequest()))
    assert answer == {"a": [], "b": []} and answer["a"] is not answer["b"]


@pytest.mark.parametrize(
    ("args", "filter_extra", "relation_extra"),
    [
        ((7, None, None, None), [], []),
        ((7, "=", None, "p"), [], [{"field": "EnumValues.enum_pid", "op": "=", "val": "p"}]),
        ((7, None, "city", "-1"), [], []),
        ((7, "=", "city", None), [{"field": "field_name", "op": "=", "val": "city"}], []),
        (
            (7, "in", ["a", "b"], 0),
            [{"field": "field_name", "op": "in", "val": ["a", "b"]}],
            [{"field": "EnumValues.enum_pid", "op": "=", "val": 0}],
        ),
    ],
)
def test_field_values_description(args, filter_extra, relation_extra):
    description = ChoiceLookup._get_query_request_flied(*args)
    assert description == {
        "fields": [
            "field_name as name, field_label as label",
            "EnumValues.enum_label as label,EnumValues.enum_value as value",
            "EnumValues.enum_disabled as disabled",
        ],
        "filter": [{"field": "meta_schema_id", "op": "=", "val": 7}, {"field": "is_active", "op": "=", "val": True}]
        + filter_extra,
        "filter_relation": [{"field": "EnumValues.is_active", "op": "=", "val": True}] + relation_extra,
        "relation": ["EnumValues"],
        "format": "tree",
        "size": 1000,
    }
    assert list(description) == ["fields", "filter", "filter_relation", "relation", "format", "size"]
    entries = description["filter"] + description["filter_relation"]
    assert all(list(entry) == ["field", "op", "val"] for entry in entries)
    assert description["filter"][1]["val"] is True and description["filter_relation"][0]["val"] is True
    again = ChoiceLookup._get_query_request_flied(*args)
    assert again["filter"] is not description["filter"] and again["fields"] is not description["fields"]


def test_schema_fields_description():
    description = ChoiceLookup._get_query_request_schema(meta_schema_id=3)
    assert list(description.items()) == [
        ("fields", ["field_name as name", "field_label as label"]),
        ("filter", [{"field": "meta_schema_id", "op": "=", "val": 3}, {"field": "is_active", "op": "=", "val": True}]),
        ("format", "list"),
        ("size", 1000),
    ]
    assert description["filter"][1]["val"] is True
