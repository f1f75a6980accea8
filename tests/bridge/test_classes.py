"""Classes built in C++ on Python bases (object, Exception, FastAPI's APIRouter), Python classes
built on them, and super() chains that cross the two languages."""

import asyncio
import types

import pytest
from fastapi import APIRouter, Depends, FastAPI, HTTPException
from fastapi.testclient import TestClient

import _bridge_probe as probe


def request(**headers):
    return types.SimpleNamespace(headers=headers)


def type_error(f, *args, **kwargs):
    with pytest.raises(TypeError) as raised:
        f(*args, **kwargs)
    return str(raised.value)


class PythonCodedError(Exception):
    def __init__(self, *, code, message):
        pass


PythonCodedError.__init__.__qualname__ = "CodedError.__init__"


def test_class_on_object():
    Guard = probe.Guard
    assert Guard.__mro__ == (Guard, object)
    assert (Guard.__module__, Guard.__qualname__, Guard.__doc__) == ("_bridge_probe", "Guard", "A guard built in C++.")
    guard = Guard("k")
    assert vars(guard) == {"needed": "k"}
    assert type_error(Guard, 1) == "Guard.__init__() argument 'needed' must be str, not int"
    assert type_error(Guard) == "Guard.__init__() missing 1 required positional argument: 'needed'"


def test_python_subclass_overrides_and_calls_up():
    class Loud(probe.Guard):
        items = (10, 20)  # read by the C++ items_for through self

        def __init__(self, needed, log):
            super().__init__(needed.upper())  # Python -> C++ __init__ -> object.__init__
            self.log = log

        async def check(self, request):
            self.log.append("python check")
            return await super().check(request)  # Python -> C++ coroutine method

    log = []
    loud = Loud("k", log)
    assert (type(loud), loud.needed) == (Loud, "K")

    async def main():
        assert await loud.check(request(**{"x-pass": "K"})) is None
        with pytest.raises(HTTPException) as refused:
            await loud.check(request())
        assert refused.value.status_code == 403
        return [x async for x in loud.items_for()]

    assert asyncio.run(main()) == [10, 20]
    assert log == ["python check"] * 2
    assert Loud.normalize("AB") == "ab"


def test_classmethod_builds_the_subclass_it_is_called_on():
    class Sub(probe.Guard):
        pass

    made = Sub.create("k")  # C++ classmethod: cls(needed)
    assert type(made) is Sub and made.needed == "k"


def test_cpp_init_cooperates_through_super():
    log = []

    class Mixin:
        def __init__(self):
            log.append("mixin")
            super().__init__()

    class Both(probe.Guard, Mixin):
        pass

    Both("k")  # the C++ __init__ calls super().__init__(), which is Mixin's here
    assert log == ["mixin"]


def test_exception_class():
    CodedError = probe.CodedError
    assert CodedError.__mro__[1:] == Exception.__mro__
    error = CodedError(code=404, message="gone")
    assert (error.code, error.args, str(error)) == (404, ("gone",), "gone")
    with pytest.raises(Exception) as raised:
        raise error
    assert raised.value is error
    assert type_error(CodedError, 404, "gone") == type_error(PythonCodedError, 404, "gone")
    assert type_error(CodedError, code="404", message="gone") == (
        "CodedError.__init__() argument 'code' must be int, not str"
    )


def test_python_subclass_of_cpp_exception_crosses_cpp_coroutines():
    class NotFound(probe.CodedError):
        def __init__(self, what):
            super().__init__(code=404, message=f"{what} not found")

    async def fails():
        await asyncio.sleep(0)
        raise NotFound("page")

    with pytest.raises(probe.CodedError) as raised:
        asyncio.run(probe.await_it(fails()))
    assert (type(raised.value), raised.value.code, str(raised.value)) == (NotFound, 404, "page not found")
    assert asyncio.run(probe.catch_ordinary(fails())) == ("caught", "NotFound", "page not found")


def test_router_class_guards_every_route():
    log = []

    async def endpoint():
        return "ok"

    async def record():
        log.append("own dependency")

    class Audited(probe.PassRouter):
        def add_api_route(self, path, endpoint, **kwargs):
            log.append(f"added {path}")
            return super().add_api_route(path, endpoint, **kwargs)  # Python -> C++ -> APIRouter

    plain = probe.PassRouter("k", prefix="/p")
    assert isinstance(plain, APIRouter) and (plain.prefix, plain.needed) == ("/p", "k")
    plain.get("/x")(endpoint)
    plain.get("/own", dependencies=[Depends(record)])(endpoint)
    audited = Audited("q", prefix="/a")
    audited.get("/y")(endpoint)
    assert log == ["added /y"]

    app = FastAPI()
    app.include_router(plain)
    app.include_router(audited)
    client = TestClient(app)
    for path, password, status in [
        ("/p/x", None, 403),
        ("/p/x", "k", 200),
        ("/p/own", "k", 200),
        ("/a/y", "q", 200),
        ("/a/y", "k", 403),
    ]:
        response = client.get(path, headers={"x-pass": password} if password else {})
        assert response.status_code == status, path
    assert log == ["added /y", "own dependency"]
    assert type_error(probe.PassRouter, 1) == "PassRouter.__init__() argument 'needed' must be str, not int"
