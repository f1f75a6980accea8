"""The process-wide casbin enforcer over the policy table of the "Auth" database."""

import asyncio
import logging as std_logging
import threading
import time

import casbin
import pytest
import sqlalchemy

import tavrelin_core
from support.auth_db import configure, forget_enforcer, seed, stored_rules
from tavrelin_auth.engine import policy_keeper as module
from tavrelin_auth.engine.policy_keeper import PermissionEngine
from tavrelin_auth.entity_table.t_auth_rule import AuthRule
from tavrelin_core import AppConfig

NOT_INITIALISED = "PermissionEngine 未正确初始化"


@pytest.fixture
def log(caplog):
    caplog.set_level(std_logging.DEBUG, logger="tavrelin")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "tavrelin"]


class InspectSpy:
    """Stands in for sqlalchemy.inspect; records the has_table questions."""

    def __init__(self):
        self.asked = []

    def __call__(self, connection):
        real = sqlalchemy.inspect(connection)
        spy = self

        class Inspector:
            def has_table(self, *args):
                spy.asked.append(args)
                return real.has_table(*args)

        return Inspector()


def test_first_construction_loads_once_without_the_stored_policy(auth_db, log):
    async def store_a_rule():
        await seed(policies=[("admin", "items", "read")])

    asyncio.run(store_a_rule())
    PermissionEngine._instance = None
    log_start = len(log())

    keeper = PermissionEngine()
    assert PermissionEngine() is keeper and PermissionEngine._instance is keeper
    enforcer = keeper.get_async_enforcer()
    assert isinstance(enforcer, casbin.AsyncEnforcer) and enforcer.adapter is keeper.adapter
    assert enforcer.auto_save and enforcer.auto_build_role_links
    assert enforcer.get_policy() == []  # stored, but not loaded
    assert asyncio.run(stored_rules()) == 1

    url = keeper.engine.url.render_as_string(hide_password=True)
    model = tavrelin_core.CoreUtil.get_config_path() / "casbin/model.conf"
    line = "-" * 80
    assert log()[log_start:] == [
        line, "加载: .yaml - auth ", line, "验证模型: casbin 「访问控制框架」",
        f"数据存储: name: Auth - {url}", f"模型文件: {model}",
    ]
    # the policy table has a schema only where the database knows schemas
    assert AuthRule.__table__.schema == ("" if auth_db.startswith("sqlite") else None)


def test_password_is_hidden_and_a_declared_schema_kept(fresh_engine, log, monkeypatch):
    configure("postgresql+asyncpg://keeper:s3cret@127.0.0.1:1/policies")
    monkeypatch.setattr(AuthRule.__table__, "schema", "auth")
    PermissionEngine()  # engines connect lazily: nothing is reached here
    assert "数据存储: name: Auth - postgresql+asyncpg://keeper:***@127.0.0.1:1/policies" in log()
    assert "s3cret" not in "\n".join(log())
    assert AuthRule.__table__.schema == "auth"


def test_a_failed_load_stays_failed(fresh_engine, tmp_path, monkeypatch, log):
    configure(f"sqlite+aiosqlite:///{tmp_path / 'auth.db'}")
    monkeypatch.setenv("TAVRELIN_CONFIG_DIR", str(tmp_path))  # no casbin/model.conf here
    with pytest.raises(OSError):
        PermissionEngine()
    loads = log().count("加载: .yaml - auth ")
    keeper = PermissionEngine()
    assert keeper is PermissionEngine._instance and keeper.adapter is not None
    assert log().count("加载: .yaml - auth ") == loads
    with pytest.raises(RuntimeError, match=f"^{NOT_INITIALISED}$"):
        keeper.get_async_enforcer()


MODEL = {
    "request_definition": "r = sub, obj, act",
    "policy_definition": "p = sub, obj, act",
    "policy_effect": "e = some(where (p.eft == allow))",
    "matchers": "m = r.sub == p.sub && r.obj == p.obj && r.act == p.act",
}


def model_text(leave_out=()):
    return "".join(f"[{section}]\n{line}\n" for section, line in MODEL.items() if section not in leave_out)


@pytest.mark.parametrize(
    "text, problem",
    [
        ("", "key 'request_definition.r' is missing (expected the request definition, e.g. r = sub, obj, act)"),
        (model_text(["matchers"]), "key 'matchers.m' is missing (expected the matcher, e.g. m = r.sub == p.sub)"),
        (model_text(["policy_effect"]),
         "key 'policy_effect.e' is missing (expected the policy effect, e.g. e = some(where (p.eft == allow)))"),
        (model_text().replace("p = sub, obj, act", "p ="), "key 'policy_definition.p' is missing "
         "(expected the policy definition, e.g. p = sub, obj, act)"),
        ("garbage\n", "cannot be parsed: parse the content error : line 1 , garbage = ?"),
    ],
)
def test_a_bad_model_file_stops_the_load_naming_file_and_key(fresh_engine, tmp_path, monkeypatch, text, problem):
    configure(f"sqlite+aiosqlite:///{tmp_path / 'auth.db'}")
    (tmp_path / "casbin").mkdir()
    (tmp_path / "casbin" / "model.conf").write_text(text, encoding="utf-8")
    monkeypatch.setenv("TAVRELIN_CONFIG_DIR", str(tmp_path))
    with pytest.raises(ValueError) as caught:
        PermissionEngine()
    assert str(caught.value) == f"casbin model file {tmp_path / 'casbin/model.conf'}: {problem}"
    with pytest.raises(RuntimeError, match=f"^{NOT_INITIALISED}$"):
        PermissionEngine().get_async_enforcer()


def test_a_model_without_roles_still_loads(auth_db, tmp_path, monkeypatch):
    (tmp_path / "casbin").mkdir()
    (tmp_path / "casbin" / "model.conf").write_text(model_text(), encoding="utf-8")
    monkeypatch.setenv("TAVRELIN_CONFIG_DIR", str(tmp_path))
    assert PermissionEngine().get_async_enforcer() is not None


def test_32_threads_share_one_load(auth_db, monkeypatch):
    loads = []
    real_load = PermissionEngine._load

    def slow_load(self):
        loads.append(threading.get_ident())
        deadline = time.monotonic() + 0.2
        while time.monotonic() < deadline:  # Python work: needs the GIL the waiters must let go
            pass
        real_load(self)

    monkeypatch.setattr(PermissionEngine, "_load", slow_load)
    start = threading.Barrier(32)
    seen = []

    def construct():
        start.wait()
        seen.append(PermissionEngine())

    threads = [threading.Thread(target=construct) for _ in range(32)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert not any(thread.is_alive() for thread in threads)
    assert len(loads) == 1 and len(seen) == 32 and all(s is seen[0] for s in seen)
    assert not PermissionEngine._lock.locked()


@pytest.mark.parametrize("model_file", ["present", "missing"])
def test_no_thread_gets_the_instance_before_its_load_ended(auth_db, tmp_path, monkeypatch, model_file):
    if model_file == "missing":
        monkeypatch.setenv("TAVRELIN_CONFIG_DIR", str(tmp_path))
    real_load = PermissionEngine._load

    def slow_load(self):
        time.sleep(0.02)  # lets the other threads run while the instance is stored but not loaded
        real_load(self)

    monkeypatch.setattr(PermissionEngine, "_load", slow_load)

    def construct(start, outcomes):
        start.wait()
        try:
            keeper = PermissionEngine()
        except OSError:
            outcomes.append("load failed")
            return
        try:
            outcomes.append((keeper, keeper.get_async_enforcer()))
        except RuntimeError as error:
            outcomes.append((keeper, str(error)))

    for _ in range(8):
        forget_enforcer()
        start, outcomes = threading.Barrier(32), []
        threads = [threading.Thread(target=construct, args=(start, outcomes)) for _ in range(32)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=30)
        keeper = PermissionEngine._instance
        if model_file == "present":
            assert outcomes == [(keeper, keeper._enforcer)] * 32 and keeper._enforcer is not None
        else:
            assert outcomes.count("load failed") == 1
            assert [o for o in outcomes if o != "load failed"] == [(keeper, NOT_INITIALISED)] * 31


def test_the_loading_thread_may_construct_again_within_its_load(auth_db, monkeypatch):
    inner = []
    real_load = PermissionEngine._load

    def load(self):
        inner.append(PermissionEngine())
        real_load(self)

    monkeypatch.setattr(PermissionEngine, "_load", load)
    outer = []
    thread = threading.Thread(target=lambda: outer.append(PermissionEngine()), daemon=True)
    thread.start()
    thread.join(timeout=10)
    assert not thread.is_alive(), "the loading thread waited for itself"
    assert inner == outer == [PermissionEngine._instance]


def test_check_table_rebuilds_on_request(auth_db, log, monkeypatch):
    spy = InspectSpy()
    monkeypatch.setattr(module, "inspect", spy)
    keeper = PermissionEngine()
    schema = AuthRule.__table__.schema
    asked_with = ("auth_rule",) if not schema else ("auth_rule", schema)

    async def scenario():
        assert await keeper._check_table_exists() is False
        assert await keeper.check_table() is None
        assert log()[-1] == "正在创建数据表..."
        assert await keeper._check_table_exists() is True
        enforcer = keeper.get_async_enforcer()
        await enforcer.add_policy("admin", "items", "read")
        await enforcer.add_role_for_user("alice", "admin")
        assert await stored_rules() == 2
        await keeper.check_table()
        assert log()[-1] == "正在清除规则数据..."
        assert await stored_rules() == 0 and enforcer.get_policy() == []

    asyncio.run(scenario())
    assert spy.asked == [asked_with] * 4


def test_check_table_does_nothing_unless_asked(auth_db, log):
    keeper = PermissionEngine()
    AppConfig.auth.rebuild_auth_rule = False
    keeper.engine = None  # any use of the engine would fail
    lines = len(log())
    assert asyncio.run(keeper.check_table()) is None
    assert len(log()) == lines


def test_a_failing_existence_check_leaves_the_connection(auth_db, monkeypatch):
    keeper = PermissionEngine()

    def broken(connection):
        raise LookupError("no inspector")

    monkeypatch.setattr(module, "inspect", broken)
    moves = []
    pool = keeper.engine.sync_engine.pool
    sqlalchemy.event.listen(pool, "checkout", lambda *args: moves.append("out"))
    sqlalchemy.event.listen(pool, "checkin", lambda *args: moves.append("in"))
    with pytest.raises(LookupError, match="no inspector"):
        asyncio.run(keeper.check_table())
    assert moves == ["out", "in"]


def test_every_operation_takes_only_its_class_or_instance(auth_db):
    keeper = PermissionEngine()
    with pytest.raises(TypeError, match=r"PermissionEngine\.__new__\(\) takes 1 positional argument but 2 were given"):
        PermissionEngine(1)
    for name in ("get_async_enforcer", "check_table", "_check_table_exists", "_load"):
        with pytest.raises(TypeError, match=rf"PermissionEngine\.{name}\(\) takes 1 positional argument"):
            getattr(keeper, name)(1)
    assert PermissionEngine.get_async_enforcer.__annotations__ == {"return": "AsyncEnforcer"}
    assert PermissionEngine._check_table_exists.__annotations__ == {"return": "bool"}


def test_engine_url_is_logged_in_its_text_form(fresh_engine, monkeypatch, log):
    class Url:
        def __str__(self):
            return "sqlite+aiosqlite:///policies.db"

    configure("sqlite+aiosqlite://")
    monkeypatch.setattr(sqlalchemy.ext.asyncio.AsyncEngine, "url", Url())
    PermissionEngine()
    assert "数据存储: name: Auth - sqlite+aiosqlite:///policies.db" in log()


def test_existence_check_reads_the_schema_once_connected(auth_db, monkeypatch):
    spy = InspectSpy()
    monkeypatch.setattr(module, "inspect", spy)
    keeper = PermissionEngine()
    monkeypatch.setattr(AuthRule.__table__, "schema", "")
    engine = keeper.engine

    class Engine:
        """The real engine; the table model gets its schema while the connection opens."""

        def connect(self):
            context = engine.connect()

            class Opening:
                async def __aenter__(self):
                    connection = await context.__aenter__()
                    AuthRule.__table__.schema = "main" if auth_db.startswith("sqlite") else "public"
                    return connection

                async def __aexit__(self, *exc):
                    return await context.__aexit__(*exc)

            return Opening()

    keeper.engine = Engine()
    asyncio.run(keeper._check_table_exists())
    assert spy.asked == [("auth_rule", AuthRule.__table__.schema)]
