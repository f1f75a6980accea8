"""Tenant-aware CRUD on SQLite and PostgreSQL.

Every test builds its models in a fresh settings object (its own table registry), so the
schema that a SQLite session clears from one test's tables never reaches another test.
"""

import asyncio
import inspect
import time
import traceback
from pathlib import Path
from types import SimpleNamespace

import pytest
from fastapi import HTTPException
from pydantic import ValidationError
from sqlalchemy import Column, Integer, MetaData, Table, text
from sqlalchemy.exc import OperationalError
from sqlalchemy.ext.asyncio import create_async_engine
from sqlalchemy.pool import NullPool
from sqlmodel import Field, SQLModel, select
from sqlmodel.ext.asyncio.session import AsyncSession

from support.threads import in_threads
from tavrelin_core import AppConfig, DatabaseEngine, MetaRegistryProfile
from tavrelin_core.exception.fault_types import DataNotFoundException, PermError
from tavrelin_core.services import record_crud as module
from tavrelin_core.services.record_crud import RecordCrud
from tavrelin_core.tools.caller_identity import CallerIdentity, set_caller_identity
from tavrelin_core.tools.tenant_manager import TenantManager

SCHEMA = "shop"
REPO = Path(__file__).resolve().parents[2]


class OrderOut(SQLModel):
    id: int | None = None
    name: str
    qty: int


class OrderUpdate(SQLModel):
    name: str | None = None
    qty: int | None = None
    note: str | None = None


def build_models(base, schema):
    args = {"schema": schema}

    class Order(base, table=True):
        __table_args__ = args
        id: int | None = Field(default=None, primary_key=True)
        name: str
        qty: int = 0
        note: str | None = None
        tenant_id: int | None = None
        updated_by: str | None = None

    class Pair(base, table=True):
        __table_args__ = args
        left_key: int = Field(primary_key=True)
        right_key: int = Field(primary_key=True)

    return SimpleNamespace(Order=Order, Pair=Pair)


class Env:
    def __init__(self, db_url):
        self.url = db_url
        self.postgres = db_url.startswith("postgresql")
        self.profile = MetaRegistryProfile(
            engine_name="Main", schema_name=SCHEMA, router_path="/shop", router_tags="shop"
        )
        self.models = build_models(self.profile.RegistryModel, self.profile.SchemaTable)
        self.engine = DatabaseEngine().get_async_engine("Main")

    def session(self):
        return AsyncSession(self.engine, expire_on_commit=False)

    def run(self, coro_fn, *args, **kwargs):
        return asyncio.run(coro_fn(*args, **kwargs))

    async def create_tables(self):
        async with self.engine.begin() as conn:
            if self.postgres:
                await conn.execute(text(f"create schema if not exists {SCHEMA}"))
            await conn.run_sync(self.profile.Registry.metadata.create_all)

    async def rows(self, model):
        async with self.session() as session:
            return (await session.exec(select(model).order_by(*model.__table__.primary_key.columns))).all()


@pytest.fixture
def env(db_url):
    AppConfig.load_dict({"auth": {"tenant": {"enabled": True}}, "databases": {"Main": {"url": db_url, "pool": "null"}}})
    environment = Env(db_url)
    environment.run(environment.create_tables)
    yield environment
    asyncio.run(DatabaseEngine.dispose_all())
    AppConfig.unload()


def caller(username, tenant_id, tenant_enabled=True):
    set_caller_identity(CallerIdentity(username, tenant_id, tenant_enabled))


async def seed(env, *, user="alice", tenant=1, **values):
    """Tenant `tenant`'s user `user` creates a row of tea and commits; gives its key."""
    caller(user, tenant)
    async with env.session() as db:
        row = await RecordCrud.create(
            db, model_class=env.models.Order, create_model={"name": "tea", "qty": 1, **values}
        )
        await db.commit()
        return row.id


# ------------------------------------------------------------------ class shape


def test_members_and_their_kinds():
    coroutines = {"create", "db_get", "read", "db_update", "update", "db_delete", "delete"}
    members = [name for name in vars(RecordCrud) if not name.startswith("__")]
    assert members == [
        "db_insert",
        "create",
        "db_get",
        "read",
        "db_update",
        "update",
        "_raise_data_not_found_exception",
        "db_delete",
        "delete",
        "get_primary_key_name",
        "reset_schema",
    ]
    for name in members:
        kind = staticmethod if name == "reset_schema" else classmethod
        assert isinstance(inspect.getattr_static(RecordCrud, name), kind), name
        assert inspect.iscoroutinefunction(getattr(RecordCrud, name)) is (name in coroutines), name
        assert inspect.iscoroutinefunction(getattr(RecordCrud(), name)) is (name in coroutines), name


@pytest.mark.parametrize(
    ("member", "signature"),
    [
        ("db_insert", "(db, *, model_class, create_model)"),
        ("create", "(db, *, model_class, create_model, response_class=None)"),
        ("db_get", "(db, primary_id, *, model_class)"),
        ("read", "(db, primary_id, *, model_class, response_class=None)"),
        ("db_update", "(db, primary_id, *, model_class, update_model)"),
        ("update", "(db, primary_id, *, model_class, update_model, response_class=None)"),
        ("_raise_data_not_found_exception", "(primary_id, model_class, message)"),
        ("db_delete", "(db, primary_id, *, model_class)"),
        ("delete", "(db, primary_id, *, model_class)"),
        ("get_primary_key_name", "(model_class)"),
        ("reset_schema", "(db, model_class)"),
    ],
)
def test_parameters(member, signature):
    sig = inspect.signature(getattr(RecordCrud, member))
    bare = [p.replace(annotation=inspect.Parameter.empty) for p in sig.parameters.values()]
    assert str(sig.replace(parameters=bare, return_annotation=inspect.Signature.empty)) == signature


@pytest.mark.parametrize("bad", [True, "7", None, 7.0])
@pytest.mark.parametrize(
    "call",
    [
        lambda pid: RecordCrud.db_get(object(), pid, model_class=object),
        lambda pid: RecordCrud.read(object(), pid, model_class=object),
        lambda pid: RecordCrud.db_update(object(), pid, model_class=object, update_model={}),
        lambda pid: RecordCrud.update(object(), primary_id=pid, model_class=object, update_model={}),
        lambda pid: RecordCrud.db_delete(object(), pid, model_class=object),
        lambda pid: RecordCrud.delete(object(), pid, model_class=object),
        lambda pid: RecordCrud._raise_data_not_found_exception(pid, object, "m"),
    ],
)
def test_primary_id_must_be_an_integer_at_the_call(call, bad):
    shown = "None" if bad is None else type(bad).__name__
    with pytest.raises(TypeError, match=rf"argument 'primary_id' must be int, not {shown}"):
        call(bad)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (
            lambda: RecordCrud._raise_data_not_found_exception(1, object, None),
            "argument 'message' must be str, not None",
        ),
        (lambda: RecordCrud.read(object(), 1), "read\\(\\) missing 1 required keyword-only argument: 'model_class'"),
        (lambda: RecordCrud.create(object(), object), "create\\(\\) takes 2 positional arguments but 3 were given"),
        (
            lambda: RecordCrud.delete(object(), 1, model_class=object, response_class=None),
            "delete\\(\\) got an unexpected keyword argument 'response_class'",
        ),
    ],
)
def test_other_argument_errors_at_the_call(call, message):
    with pytest.raises(TypeError, match=message):
        call()


# ------------------------------------------------------------------ missing rows
# The callers here have tenancy off: under tenancy a missing row is refused like another
# tenant's (see the tenants section).


def test_reading_a_missing_order(env):
    async def scenario():
        caller("alice", 1, False)
        async with env.session() as db:
            return await RecordCrud.read(db, 7, model_class=env.models.Order)

    with pytest.raises(DataNotFoundException) as caught:
        env.run(scenario)
    error = caught.value
    assert error.code == 404
    assert error.message == str(error) == "要读取的数据不存在「Order」,请确认 primary_id 真实存在"
    assert error.errors == {"model_class": "Order", "primary_field": "id", "primary_id": 7}
    # the traceback shows the library's own steps, outermost first, each at the line of the
    # C++ source that defines it
    library = [entry for entry in traceback.extract_tb(error.__traceback__) if entry.filename.endswith(".cpp")]
    assert [(entry.filename, entry.name) for entry in library] == [
        ("src/tavrelin_core/services/record_crud.cpp", "RecordCrud.read"),
        ("src/tavrelin_core/services/record_crud.cpp", "RecordCrud._raise_data_not_found_exception"),
    ]
    source = (REPO / library[0].filename).read_text(encoding="utf-8").splitlines()
    for entry in library:
        assert f'"{entry.name.split(".")[1]}"' in source[entry.lineno - 1]


@pytest.mark.parametrize(
    ("operation", "message"),
    [
        (lambda db, m: RecordCrud.update(db, 3, model_class=m, update_model={"qty": 2}), "要更新的数据不存在"),
        (lambda db, m: RecordCrud.delete(db, 3, model_class=m), "要删除的数据不存在"),
    ],
)
def test_update_and_delete_of_missing_rows_raise(env, operation, message):
    async def scenario():
        caller("alice", 1, False)
        async with env.session() as db:
            try:
                await operation(db, env.models.Order)
            finally:
                assert not db.new and not db.dirty and not db.deleted

    with pytest.raises(DataNotFoundException, match=message + "「Order」"):
        env.run(scenario)


def test_db_steps_report_missing_rows_without_error(env):
    async def scenario():
        caller("alice", 1, False)
        async with env.session() as db:
            Order = env.models.Order
            return (
                await RecordCrud.db_get(db, 5, model_class=Order),
                await RecordCrud.db_update(db, 5, model_class=Order, update_model={"qty": 1}),
                await RecordCrud.db_delete(db, 5, model_class=Order),
            )

    assert env.run(scenario) == (None, None, False)


@pytest.mark.parametrize(
    ("columns", "expected"),
    [
        ([Column("order_no", Integer, primary_key=True)], "order_no"),
        (
            [Column("right_key", Integer, primary_key=True), Column("left_key", Integer, primary_key=True)],
            ["right_key", "left_key"],
        ),
        ([Column("value", Integer)], None),
    ],
)
def test_key_names_in_the_detail(columns, expected):
    model = SimpleNamespace(__name__="Ledger", __table__=Table("ledger", MetaData(), *columns))
    assert RecordCrud.get_primary_key_name(model) == expected
    with pytest.raises(DataNotFoundException) as caught:
        RecordCrud._raise_data_not_found_exception(9, model, "")
    assert caught.value.message == "数据不存在「Ledger」,请确认 primary_id 真实存在"
    assert caught.value.errors == {"model_class": "Ledger", "primary_field": expected, "primary_id": 9}


def test_composite_key_model(env):
    assert RecordCrud.get_primary_key_name(env.models.Pair) == ["left_key", "right_key"]


# ------------------------------------------------------------------ create, read, update, delete


def test_create_adds_without_flushing_and_converts(env):
    Order = env.models.Order

    async def scenario():
        caller("alice", 1)
        async with env.session() as db:
            row = await RecordCrud.create(
                db, model_class=Order, create_model={"name": "tea", "qty": 2}, response_class=Order
            )
            assert row in db.new and row.id is None
            out = await RecordCrud.create(
                db, model_class=Order, create_model=OrderUpdate(name="milk", note=None), response_class=OrderOut
            )
            assert isinstance(out, OrderOut) and out.id is None
            # Nothing reached the database: the caller commits.
            assert await env.rows(Order) == []
            await db.commit()
            return row, out

    row, out = env.run(scenario)
    stored = env.run(env.rows, Order)
    assert [(r.name, r.qty, r.note, r.tenant_id, r.updated_by) for r in stored] == [
        ("tea", 2, None, 1, "alice"),
        ("milk", 0, None, 1, "alice"),
    ]
    assert row.id == stored[0].id  # filled in by the caller's commit
    assert (out.name, out.qty) == ("milk", 0)


def test_validation_errors_pass_unchanged(env):
    async def scenario():
        caller("alice", 1)
        async with env.session() as db:
            try:
                await RecordCrud.create(db, model_class=env.models.Order, create_model={"name": "tea", "qty": "many"})
            finally:
                assert not db.new

    with pytest.raises(ValidationError):
        env.run(scenario)


def test_read_converts_into_a_new_object(env):
    Order = env.models.Order
    key = env.run(seed, env)

    async def scenario():
        caller("alice", 1)
        async with env.session() as db:
            row = await RecordCrud.read(db, key, model_class=Order)
            same_class = await RecordCrud.read(db, key, model_class=Order, response_class=Order)
            out = await RecordCrud.read(db, primary_id=key, model_class=Order, response_class=OrderOut)
            return row, same_class, out

    row, same_class, out = env.run(scenario)
    assert isinstance(row, Order) and row.name == "tea"
    assert same_class is not row and isinstance(same_class, Order) and same_class.id == key
    assert out == OrderOut(id=key, name="tea", qty=1)


@pytest.mark.parametrize(
    ("changes", "expected"),
    [
        ({"qty": 5, "colour": "red", "id_": 1}, ("tea", 5, "keep")),
        (OrderUpdate(note=None), ("tea", 1, None)),
        (OrderUpdate(name="oolong"), ("oolong", 1, "keep")),
        (OrderUpdate(), ("tea", 1, "keep")),
    ],
)
def test_update_assigns_only_known_and_explicitly_set_fields(env, changes, expected):
    Order = env.models.Order
    key = env.run(seed, env, note="keep")

    async def scenario():
        caller("carol", 1)
        async with env.session() as db:
            row = await RecordCrud.update(db, key, model_class=Order, update_model=changes, response_class=OrderOut)
            await db.commit()
            return row

    out = env.run(scenario)
    assert isinstance(out, OrderOut)
    [stored] = env.run(env.rows, Order)
    assert (stored.name, stored.qty, stored.note) == expected
    # Stamped even when nothing changed.
    assert (stored.updated_by, stored.tenant_id) == ("carol", 1)


def test_delete_marks_the_row_and_returns_true(env):
    Order = env.models.Order
    key = env.run(seed, env)

    async def scenario():
        caller("alice", 1)
        async with env.session() as db:
            assert await RecordCrud.delete(db, key, model_class=Order) is True
            assert len(db.deleted) == 1
            assert len(await env.rows(Order)) == 1
            await db.commit()

    env.run(scenario)
    assert env.run(env.rows, Order) == []


# ------------------------------------------------------------------ tenants


def test_rows_are_stamped_with_the_callers_user_and_tenant(env):
    Order = env.models.Order
    env.run(seed, env, user="alice", tenant=1)
    # A payload naming another tenant or user is overruled by the stamp.
    env.run(seed, env, user="bob", tenant=2, updated_by="mallory", tenant_id=9)
    key = env.run(seed, env, user="alice", tenant=1)

    async def move():
        caller("alice", 1)
        async with env.session() as db:
            await RecordCrud.update(db, key, model_class=Order, update_model={"tenant_id": 2, "qty": 3})
            await db.commit()

    env.run(move)
    stored = env.run(env.rows, Order)
    assert [(r.tenant_id, r.updated_by, r.qty) for r in stored] == [(1, "alice", 1), (2, "bob", 1), (1, "alice", 3)]


@pytest.mark.parametrize(
    "operation",
    [
        lambda db, key, m: RecordCrud.db_get(db, key, model_class=m),
        lambda db, key, m: RecordCrud.read(db, key, model_class=m),
        lambda db, key, m: RecordCrud.update(db, key, model_class=m, update_model={"name": "stolen", "tenant_id": 2}),
        lambda db, key, m: RecordCrud.db_update(db, key, model_class=m, update_model={"qty": 99}),
        lambda db, key, m: RecordCrud.delete(db, key, model_class=m),
    ],
)
def test_another_tenant_cannot_touch_a_row(env, operation):
    Order = env.models.Order
    key = env.run(seed, env, user="alice", tenant=1)

    async def intrude():
        caller("bob", 2)
        async with env.session() as db:
            try:
                await operation(db, key, Order)
            finally:
                # Whatever the caller does next, there is nothing to write.
                assert not db.dirty and not db.deleted and not db.new
                await db.commit()

    with pytest.raises(PermError, match="无权访问其他租户的数据") as caught:
        env.run(intrude)
    assert caught.value.code == 403
    [stored] = env.run(env.rows, Order)
    assert (stored.name, stored.qty, stored.tenant_id, stored.updated_by) == ("tea", 1, 1, "alice")


OPERATIONS_ON_A_KEY = [
    lambda db, key, m: RecordCrud.read(db, key, model_class=m),
    lambda db, key, m: RecordCrud.update(db, key, model_class=m, update_model={"qty": 2}),
    lambda db, key, m: RecordCrud.delete(db, key, model_class=m),
]


def outcome(env, operation, key, who):
    """What the caller `who` (None: no identity bound) gets for `operation` on `key`."""

    async def attempt():
        if who is not None:
            caller(*who)
        async with env.session() as db:
            await operation(db, key, env.models.Order)

    with pytest.raises(Exception) as caught:
        env.run(attempt)
    error = caught.value
    return type(error), getattr(error, "status_code", getattr(error, "code", None)), str(error)


@pytest.mark.parametrize("operation", OPERATIONS_ON_A_KEY)
def test_under_tenancy_nobody_learns_which_keys_exist(env, operation):
    key = env.run(seed, env, user="alice", tenant=1)
    # No identity: 401 first, whether the row exists or not.
    assert outcome(env, operation, key + 100, None) == outcome(env, operation, key, None)
    assert outcome(env, operation, key, None)[:2] == (HTTPException, 401)
    # Another tenant: its row reads exactly as a missing one (403).
    foreign = outcome(env, operation, key, ("bob", 2))
    assert outcome(env, operation, key + 100, ("bob", 2)) == foreign == (PermError, 403, "无权访问其他租户的数据")


def test_same_tenant_other_user_and_tenancy_off_callers_may_read(env):
    key = env.run(seed, env, user="alice", tenant=1)

    async def read_as(*who):
        caller(*who)
        async with env.session() as db:
            return (await RecordCrud.read(db, key, model_class=env.models.Order)).name

    assert env.run(read_as, "dave", 1) == "tea"
    assert env.run(read_as, "root", 2, False) == "tea"


class HandoverOut(OrderOut):
    """A read's result whose finaliser lets other threads run, as rows' weakref clean-ups may."""

    def __del__(self):
        time.sleep(0)


def test_reads_in_threads_each_get_their_own_row(env):
    """Each thread is a tenant's caller with its own event loop and session."""
    threads = 4
    keys = [env.run(seed, env, user=f"user{t}", tenant=t + 1, name=f"tea{t}") for t in range(threads)]

    async def reads(t):
        caller(f"user{t}", t + 1)
        async with env.session() as db:
            row = await RecordCrud.read(db, keys[t], model_class=env.models.Order)  # later reads find it loaded
            names = []
            for _ in range(200):
                out = await RecordCrud.read(db, keys[t], model_class=env.models.Order, response_class=HandoverOut)
                names.append(out.name)
                del out  # finalised by whatever else still holds it
            return {row.name} | set(names)

    assert in_threads(lambda t: asyncio.run(reads(t)), threads) == [{f"tea{t}"} for t in range(threads)]


def test_without_identity_tenancy_on_refuses_and_adds_nothing(env):
    async def scenario():
        async with env.session() as db:
            try:
                await RecordCrud.create(db, model_class=env.models.Order, create_model={"name": "tea"})
            finally:
                assert not db.new

    with pytest.raises(HTTPException) as caught:
        env.run(scenario)
    assert caught.value.status_code == 401


def test_without_identity_tenancy_off_neither_stamps_nor_checks(env):
    AppConfig.auth.tenant.enabled = False

    async def scenario():
        async with env.session() as db:
            row = await RecordCrud.create(
                db, model_class=env.models.Order, create_model={"name": "tea", "tenant_id": 4}
            )
            await db.commit()
            return await RecordCrud.read(db, row.id, model_class=env.models.Order, response_class=env.models.Order)

    row = env.run(scenario)
    assert (row.name, row.tenant_id, row.updated_by) == ("tea", 4, None)


def test_check_permission_sees_every_load_even_a_missing_one(env, monkeypatch):
    seen = []

    class Recording(TenantManager):
        @classmethod
        def check_permission(cls, row):
            seen.append(row)
            return False  # a returned value cannot refuse

    monkeypatch.setattr(module, "TenantManager", Recording)
    key = env.run(seed, env)

    async def scenario():
        caller("alice", 1)
        async with env.session() as db:
            assert await RecordCrud.db_get(db, key + 100, model_class=env.models.Order) is None
            assert (await RecordCrud.read(db, key, model_class=env.models.Order)).id == key

    env.run(scenario)
    assert seen[0] is None and seen[1].id == key


# ------------------------------------------------------------------ schemas


def test_table_lives_in_its_schema_on_postgresql_and_sqlite_clears_it(env, tmp_path):
    Order = env.models.Order
    if env.postgres:
        env.run(seed, env)
        assert Order.__table__.schema == SCHEMA

        async def count():
            async with env.engine.connect() as conn:
                return (await conn.execute(text(f"select count(*) from {SCHEMA}.{Order.__tablename__}"))).scalar()

        assert env.run(count) == 1
        return

    # On SQLite the settings already leave the schema out; a model that names one anyway loses
    # it at the first insert or load, for every engine of the process.
    assert Order.__table__.schema is None

    def schema_model(table_name):
        profile = MetaRegistryProfile(engine_name="Main", schema_name=SCHEMA, router_path="/", router_tags=None)

        class Note(profile.RegistryModel, table=True):
            __tablename__ = table_name
            __table_args__ = {"schema": SCHEMA}
            id: int | None = Field(default=None, primary_key=True)
            name: str

        assert Note.__table__.schema == SCHEMA
        return profile.Registry.metadata.create_all, Note

    create_table, inserted = schema_model("inserted_note")
    other = create_async_engine(f"sqlite+aiosqlite:///{tmp_path / 'other.db'}", poolclass=NullPool)

    async def insert_first():
        caller("alice", 1)
        async with env.session() as db:
            await RecordCrud.create(db, model_class=inserted, create_model={"name": "tea"})
            assert inserted.__table__.schema is None
            async with env.engine.begin() as conn:
                await conn.run_sync(create_table)
            await db.commit()
        async with other.begin() as conn:
            await conn.run_sync(create_table)
        async with AsyncSession(other) as db:
            db.add(inserted(name="milk"))
            await db.commit()
            names = (await db.exec(select(inserted.name))).all()
        await other.dispose()
        return names, [r.name for r in await env.rows(inserted)]

    assert env.run(insert_first) == (["milk"], ["tea"])

    _, loaded = schema_model("loaded_note")

    async def load_first():
        async with env.session() as db:
            await RecordCrud.db_get(db, 1, model_class=loaded)

    # Without the schema SQLite looks for a plain table, not for a database named "shop".
    with pytest.raises(OperationalError, match="no such table"):
        env.run(load_first)
    assert loaded.__table__.schema is None


def test_reset_schema_follows_the_dialect_name_exactly():
    table = Table("t", MetaData(), Column("id", Integer, primary_key=True), schema="s")
    model = SimpleNamespace(__table__=table)
    for name in ("postgresql", "SQLite", "sqlite3"):
        RecordCrud.reset_schema(SimpleNamespace(bind=SimpleNamespace(dialect=SimpleNamespace(name=name))), model)
        assert table.schema == "s"
    RecordCrud.reset_schema(SimpleNamespace(bind=SimpleNamespace(dialect=SimpleNamespace(name="sqlite"))), model)
    assert table.schema is None
    with pytest.raises(AttributeError):
        RecordCrud.reset_schema(SimpleNamespace(bind=None), model)


# ------------------------------------------------------------------ steps looked up on the class


def test_steps_go_through_the_calling_class_in_their_call_forms(env):
    calls = []

    def recorded(name, kind=classmethod):
        step = inspect.getattr_static(RecordCrud, name).__func__

        if inspect.iscoroutinefunction(step):

            async def wrapper(cls, *args, **kwargs):
                calls.append((name, len(args), sorted(kwargs)))
                return await step(cls, *args, **kwargs)
        elif kind is staticmethod:

            def wrapper(*args, **kwargs):
                calls.append((name, len(args), sorted(kwargs)))
                return step(*args, **kwargs)
        else:

            def wrapper(cls, *args, **kwargs):
                calls.append((name, len(args), sorted(kwargs)))
                return step(cls, *args, **kwargs)

        return kind(wrapper)

    class Traced(RecordCrud):
        reset_schema = recorded("reset_schema", staticmethod)
        db_insert = recorded("db_insert")
        db_get = recorded("db_get")
        db_update = recorded("db_update")
        db_delete = recorded("db_delete")
        _raise_data_not_found_exception = recorded("_raise_data_not_found_exception")
        get_primary_key_name = recorded("get_primary_key_name")

    Order = env.models.Order

    async def scenario():
        caller("alice", 1, False)
        async with env.session() as db:
            row = await Traced.create(db, model_class=Order, create_model={"name": "tea"})
            await db.commit()
            log = {"create": list(calls)}
            for name, op in [
                ("read", lambda: Traced.read(db, row.id, model_class=Order)),
                ("update", lambda: Traced.update(db, row.id, model_class=Order, update_model={})),
                ("delete", lambda: Traced.delete(db, row.id, model_class=Order)),
                ("missing", lambda: Traced.read(db, 999, model_class=Order)),
            ]:
                calls.clear()
                try:
                    await op()
                except DataNotFoundException:
                    pass
                log[name] = list(calls)
            return log

    log = env.run(scenario)
    reset = ("reset_schema", 2, [])
    get = ("db_get", 1, ["model_class", "primary_id"])
    assert log["create"] == [("db_insert", 1, ["create_model", "model_class"]), reset]
    assert log["read"] == [get, reset]
    assert log["update"] == [("db_update", 1, ["model_class", "primary_id", "update_model"]), get, reset]
    assert log["delete"] == [("db_delete", 2, ["model_class"]), get, reset]
    assert log["missing"] == [get, reset, ("_raise_data_not_found_exception", 3, []), ("get_primary_key_name", 1, [])]


def test_a_raise_step_that_returns_is_ignored():
    class Quiet(RecordCrud):
        @classmethod
        def _raise_data_not_found_exception(cls, primary_id, model_class, message):
            return "ignored"

        @classmethod
        async def db_delete(cls, db, primary_id, *, model_class):
            return False

    assert asyncio.run(Quiet.delete(None, 1, model_class=object)) is True


@pytest.mark.parametrize(("differs", "expected"), [(True, ("validated", "row")), (False, "row")])
def test_create_converts_when_the_classes_compare_unequal(differs, expected):
    # `!=` is the classes' own operator, asked even when both are the same class.
    class Meta(type):
        def __ne__(cls, other):
            return differs

    class Model(metaclass=Meta):
        @classmethod
        def model_validate(cls, row):
            return ("validated", row)

    class Other(Model):
        pass

    class Fixed(RecordCrud):
        @classmethod
        def db_insert(cls, db, *, model_class, create_model):
            return "row"

    for response_class in (Model, Other):
        assert (
            asyncio.run(Fixed.create(None, model_class=Model, create_model={}, response_class=response_class))
            == expected
        )
