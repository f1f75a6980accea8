"""The process-wide casbin enforcer over the policy table of the "Auth" database."""

import asyncio
import errno
import logging as std_logging
import threading
import time
from pathlib import Path

import casbin
import casbin.config
import pytest
import sqlalchemy

import tavrelin_auth
import tavrelin_core
from support.auth_db import HOST_CONFIG, configure, forget_enforcer, seed, stored_rules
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
        line,
        "加载: .yaml - auth ",
        line,
        "验证模型: casbin 「访问控制框架」",
        f"数据存储: name: Auth - {url}",
        f"模型文件: {model}",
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
ROLES = "g = _, _"
# The package's sample model, where an installed wheel has it too.
SAMPLE_MODEL = Path(tavrelin_auth.__file__).parent / "engine" / "model.conf"


def model_text(leave_out=(), **lines):
    """MODEL with sections left out, replaced or added (e.g. role_definition=ROLES)."""
    sections = {**MODEL, **lines}
    return "".join(f"[{section}]\n{line}\n" for section, line in sections.items() if section not in leave_out)


@pytest.fixture
def model_file(fresh_engine, tmp_path, monkeypatch):
    """casbin/model.conf in a configuration directory of the test's own, not yet written."""
    path = tmp_path / "casbin" / "model.conf"
    path.parent.mkdir()
    monkeypatch.setenv("TAVRELIN_CONFIG_DIR", str(tmp_path))
    return path


UNKNOWN = "which is no request or policy token (r_sub, r_obj, r_act, p_sub, p_obj, p_act), role or built-in function"


@pytest.mark.parametrize(
    "text, problem",
    [
        ("", "key 'request_definition.r' is missing (expected the request definition, e.g. r = sub, obj, act)"),
        (model_text(["matchers"]), "key 'matchers.m' is missing (expected the matcher, e.g. m = r.sub == p.sub)"),
        (
            model_text(["policy_effect"]),
            "key 'policy_effect.e' is missing (expected the policy effect, e.g. e = some(where (p.eft == allow)))",
        ),
        (
            model_text().replace("p = sub, obj, act", "p ="),
            ("key 'policy_definition.p' is missing (expected the policy definition, e.g. p = sub, obj, act)"),
        ),
        ("garbage\n", "cannot be parsed: parse the content error : line 1 , garbage = ?"),
        # matchers that casbin reads without complaint and that fail every later check
        (
            model_text(role_definition=ROLES, matchers="m = g(r.sub, p.sub) &&& r.obj == == p.obj"),
            "matcher 'matchers.m' does not parse: g(r_sub, p_sub) &&& r_obj == == p_obj",
        ),
        (model_text(matchers="m = pass"), "matcher 'matchers.m' does not parse: pass"),
        (model_text(matchers="m = true_ish"), f"matcher 'matchers.m' names 'true_ish', {UNKNOWN}"),
        # a trial request stops at the first part that is false and never reaches the typo
        (
            model_text(matchers="m = r.sub == p.sub && r.obj == p.object"),
            f"matcher 'matchers.m' names 'p_object', {UNKNOWN}",
        ),
        (
            model_text(matchers="m = g(r.sub, p.sub) && r.obj == p.obj && r.act == p.act"),
            (
                "matcher 'matchers.m' calls 'g', but key 'role_definition.g' is missing (expected the role "
                "definition, e.g. g = _, _)"
            ),
        ),
        (
            model_text(role_definition=ROLES, matchers="m = g(r.sub, p.sub) && g2(r.obj, p.obj)"),
            (
                "matcher 'matchers.m' calls 'g2', but key 'role_definition.g2' is missing (expected the role "
                "definition, e.g. g2 = _, _)"
            ),
        ),
    ],
    ids=[
        "empty",
        "no matcher",
        "no effect",
        "empty policy",
        "not a model",
        "matcher syntax",
        "statement",
        "unknown name",
        "unknown token past a false part",
        "roles undefined",
        "second role undefined",
    ],
)
def test_a_bad_model_file_stops_the_load_naming_file_and_key(model_file, text, problem):
    configure(f"sqlite+aiosqlite:///{model_file.parent / 'auth.db'}")
    model_file.write_text(text, encoding="utf-8")
    with pytest.raises(ValueError) as caught:
        PermissionEngine()
    assert str(caught.value) == f"casbin model file {model_file}: {problem}"
    with pytest.raises(RuntimeError, match=f"^{NOT_INITIALISED}$"):
        PermissionEngine().get_async_enforcer()


class Holder:
    """A request value with attributes, as a host passes to enforce."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)


def owns(user, obj):
    return obj.startswith(f"{user}/")


# Valid models that a trial request at load would refuse: attributes of request values, a rule
# text that eval() takes from the policy, a function the host adds after the load, and built-in
# functions that reject an empty value.
@pytest.mark.parametrize(
    "lines, policy, request_, host_functions",
    [
        (
            {"matchers": "m = r.sub == p.sub && keyMatch(r.obj, p.obj) && regexMatch(r.act, p.act)"},
            ("ann", "/docs/*", "^(read|write)$"),
            ("ann", "/docs/42", "read"),
            {},
        ),
        (
            {"matchers": "m = ipMatch(r.sub, p.sub) && r.obj == p.obj && r.act == p.act"},
            ("192.168.0.0/16", "docs", "read"),
            ("192.168.2.1", "docs", "read"),
            {},
        ),
        ({"matchers": "m = r.sub.Owner == r.obj.Owner"}, None, (Holder(Owner="ann"), Holder(Owner="ann"), "read"), {}),
        (
            {
                "policy_definition": "p = sub_rule, obj, act",
                "matchers": "m = eval(p.sub_rule) && r.obj == p.obj && r.act == p.act",
            },
            ("r.sub.Age > 18", "docs", "read"),
            (Holder(Age=30), "docs", "read"),
            {},
        ),
        (
            {"matchers": "m = owns(r.sub, r.obj) && r.act == p.act"},
            ("anyone", "notes", "read"),
            ("ann", "ann/notes", "read"),
            {"owns": owns},
        ),
        (
            {
                "matchers": "m = r.sub == p.sub && !(r.act in ('delete', 'purge')) && r.obj in [o for o in (p.obj, 'shared')]"
            },
            ("ann", "docs", "read"),
            ("ann", "shared", "read"),
            {},
        ),
    ],
    ids=["keyMatch and regexMatch", "ipMatch", "attributes", "eval", "host function", "not, in and a comprehension"],
)
def test_a_valid_model_loads_and_answers(auth_db, model_file, lines, policy, request_, host_functions):
    model_file.write_text(model_text(**lines), encoding="utf-8")
    keeper = PermissionEngine()
    enforcer = keeper.get_async_enforcer()
    for name, function in host_functions.items():
        enforcer.add_function(name, function)

    async def answer():
        await keeper.check_table()
        if policy:
            await enforcer.add_policy(*policy)
        return enforcer.enforce(*request_)

    assert asyncio.run(answer()) is True


def test_the_model_file_is_read_once(auth_db, monkeypatch):
    reads = []
    read = casbin.config.Config.new_config
    monkeypatch.setattr(casbin.config.Config, "new_config", staticmethod(lambda path: reads.append(path) or read(path)))
    PermissionEngine()
    assert reads == [str(HOST_CONFIG / "casbin" / "model.conf")]


def test_an_enforcer_of_the_host_without_a_casbin_model_is_not_checked(model_file, monkeypatch):
    configure(f"sqlite+aiosqlite:///{model_file.parent / 'auth.db'}")
    model_file.write_text(model_text(matchers="m = true_ish"), encoding="utf-8")

    class HostEnforcer:
        def __init__(self, model, adapter):
            self.model_path, self.adapter = model, adapter

        def enable_auto_save(self, on):
            pass

        enable_auto_build_role_links = enable_auto_save

    monkeypatch.setattr(module, "AsyncEnforcer", HostEnforcer)
    enforcer = PermissionEngine().get_async_enforcer()
    assert isinstance(enforcer, HostEnforcer) and enforcer.model_path == str(model_file)


def test_a_missing_model_file_says_what_it_is_and_where_to_start(model_file):
    configure(f"sqlite+aiosqlite:///{model_file.parent / 'auth.db'}")
    with pytest.raises(FileNotFoundError) as caught:
        PermissionEngine()
    assert caught.value.errno == errno.ENOENT
    assert str(caught.value) == (
        f"[Errno 2] casbin model file {model_file} not found: the access model is looked for as casbin/model.conf "
        f"in the configuration directory {model_file.parent.parent}; a sample to copy there ships with the "
        f"package: {SAMPLE_MODEL}"
    )
    # the sample is the example host's model
    assert SAMPLE_MODEL.read_text(encoding="utf-8") == (HOST_CONFIG / "casbin" / "model.conf").read_text(
        encoding="utf-8"
    )


def test_a_model_without_roles_still_loads(auth_db, model_file):
    model_file.write_text(model_text(), encoding="utf-8")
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
