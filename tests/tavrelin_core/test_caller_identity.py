"""The per-request caller identity held in a context variable."""

import asyncio
import contextvars

import pytest
from fastapi import HTTPException

from tavrelin_core import AppConfig
from tavrelin_core.tools import caller_identity as module
from tavrelin_core.tools.caller_identity import CallerIdentity, get_caller_identity, set_caller_identity

UNBOUND = "多租户模式:未设置用户或租户信息 (租户源自登录用户，多租户模式下 auth=false 的路由也会该异常)"


@pytest.fixture
def tenancy():
    """Sets auth.tenant.enabled for one test."""

    def configure(enabled):
        AppConfig.load_dict({"auth": {"tenant": {"enabled": enabled}}})

    yield configure
    AppConfig.unload()


@pytest.mark.parametrize(
    "args, configured, expected",
    [
        (("ann", 7, True), False, ("ann", 7, True)),
        (("ann", 7, False), True, ("ann", None, False)),
        (("ann", 7), True, ("ann", 7, True)),
        (("ann", 7), False, ("ann", None, False)),
        (("ann", 7), 0, ("ann", None, 0)),
        (("ann", 7, 0), True, ("ann", None, 0)),
        (("ann", 7, ""), True, ("ann", None, "")),
        ((None, None), True, (None, None, True)),
    ],
)
def test_tenancy_flag(tenancy, args, configured, expected):
    tenancy(configured)
    who = CallerIdentity(*args)
    assert (who.username, who.tenant_id, who.tenant_enabled) == expected


def test_flag_read_at_construction(tenancy):
    tenancy(True)
    assert CallerIdentity("a", 1).tenant_id == 1
    tenancy(False)
    assert CallerIdentity("a", 1).tenant_id is None


def test_missing_setting_reaches_the_caller():
    AppConfig.load_dict({"auth": {}})
    try:
        with pytest.raises(AttributeError):
            CallerIdentity("a", 1)
    finally:
        AppConfig.unload()


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"username": 1}, "CallerIdentity.__init__() argument 'username' must be str or None, not int"),
        ({"tenant_id": True}, "CallerIdentity.__init__() argument 'tenant_id' must be int or None, not bool"),
        ({"tenant_id": "7"}, "argument 'tenant_id' must be int or None, not str"),
    ],
)
def test_argument_types(kwargs, text):
    with pytest.raises(TypeError) as caught:
        CallerIdentity(**kwargs, tenant_enabled=True)
    assert text in str(caught.value)
    with pytest.raises(TypeError, match=r"takes from 1 to 4 positional arguments but 5 were given"):
        CallerIdentity("a", 1, True, 4)


def test_unbound_identity_is_a_401_chained_to_the_lookup_error():
    def read():
        with pytest.raises(HTTPException) as caught:
            get_caller_identity()
        return caught.value

    err = contextvars.Context().run(read)
    assert (err.status_code, err.detail) == (401, UNBOUND)
    assert isinstance(err.__context__, LookupError) and err.__cause__ is None


def test_a_replaced_error_class_that_makes_no_exception_is_a_type_error(monkeypatch):
    monkeypatch.setattr(module, "HTTPException", lambda **fields: object())

    def read():
        with pytest.raises(TypeError) as caught:
            get_caller_identity()
        return caught.value

    err = contextvars.Context().run(read)
    assert str(err) == "exceptions must derive from BaseException"
    assert isinstance(err.__context__, LookupError) and err.__cause__ is None


def test_binding_is_per_context_and_per_task(tenancy):
    tenancy(True)

    def bind_and_read(who):
        assert set_caller_identity(who) is None
        return get_caller_identity()

    a = CallerIdentity("a", 1)
    assert contextvars.Context().run(bind_and_read, a) is a
    assert contextvars.Context().run(bind_and_read, None) is None  # none is a binding too

    async def request(name, delay):
        who = CallerIdentity(name, len(name))
        set_caller_identity(who)
        await asyncio.sleep(delay)
        return get_caller_identity() is who

    async def main():
        return await asyncio.gather(request("first", 0.02), request("second", 0.0), request("third", 0.01))

    assert contextvars.Context().run(asyncio.run, main()) == [True, True, True]


def test_child_tasks_see_the_binding_made_before_they_start(tenancy):
    tenancy(True)

    async def main():
        who = CallerIdentity("parent", 3)
        set_caller_identity(who)
        child = asyncio.create_task(asyncio.sleep(0, result=None))
        await child

        async def read():
            return get_caller_identity()

        return who, await asyncio.create_task(read())

    who, seen = contextvars.Context().run(asyncio.run, main())
    assert seen is who
