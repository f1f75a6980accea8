"""Function-like objects: what inspect, asyncio and methods see, and argument binding.

Each probe function has a Python twin with the same signature; introspection and the TypeError
texts of bad calls must be the same for both.
"""

import asyncio
import inspect
import warnings
from typing import TYPE_CHECKING

import pytest
from fastapi import Depends

import _bridge_probe as probe

if TYPE_CHECKING:  # the names in the twins' annotations, which stay text as in the probe's
    from collections.abc import AsyncIterator
    from typing import Any

    from fastapi import Request

# ---------------------------------------------------------------- Python twins


def echo(text, number=None, *rest, items, mapping={}, kind=None, **extra):  # noqa: B006 (shared, as the probe's)
    return (text, number, rest, items, mapping, kind, extra)


class Strict:
    def __init__(self, *, code: "int", message: "str", errors: "Any" = None):
        pass


class Pair:
    def pair(self, first, second=None):
        return (self, first, second)


class Guard:
    """A guard built in C++."""

    def __init__(self, needed):
        pass

    async def check(self, request: "Request"):
        pass

    async def items_for(self):
        yield

    @classmethod
    def create(cls, needed):
        pass

    @staticmethod
    def normalize(text):
        pass


async def echo_async(text, *, number):
    pass


async def counter(n, log):
    yield


async def resource() -> "AsyncIterator[str]":
    yield


async def whoami(request: "Request", user=Depends(probe.current_user), res=Depends(probe.resource)) -> "dict":
    """Who is calling."""


async def context_roundtrip(var, value, reader):
    pass


async def add_later(a, b):
    pass


async def trivial():
    pass


def nothing(a, b, *, c=None, d=None):
    pass


TWINS = {
    "echo": (probe.echo, echo),
    "strict": (probe.strict, Strict.__init__),
    "pair": (probe.pair, Pair.pair),
    "echo_async": (probe.echo_async, echo_async),
    "counter": (probe.counter, counter),
    "resource": (probe.resource, resource),
    "whoami": (probe.whoami, whoami),
    "context_roundtrip": (probe.context_roundtrip, context_roundtrip),
    "add_later": (probe.add_later, add_later),
    "trivial": (probe.trivial, trivial),
    "nothing": (probe.nothing, nothing),
}

FLAGS = inspect.CO_COROUTINE | inspect.CO_ASYNC_GENERATOR | inspect.CO_VARARGS | inspect.CO_VARKEYWORDS


def described(f):
    """Everything inspect, asyncio and FastAPI look at on a function."""
    code = f.__code__
    return {
        "iscoroutinefunction": inspect.iscoroutinefunction(f),
        "isasyncgenfunction": inspect.isasyncgenfunction(f),
        "asyncio.iscoroutinefunction": asyncio.iscoroutinefunction(f),
        "isroutine": inspect.isroutine(f),
        "ismethod": inspect.ismethod(f),
        "signature": str(inspect.signature(f)),
        "__qualname__": f.__qualname__,
        "__doc__": f.__doc__,
        "__defaults__": f.__defaults__,
        "__kwdefaults__": f.__kwdefaults__,
        "__annotations__": f.__annotations__,
        "co_varnames": code.co_varnames,
        "co_argcount": code.co_argcount,
        "co_kwonlyargcount": code.co_kwonlyargcount,
        "co_flags": code.co_flags & FLAGS,
    }


@pytest.mark.parametrize("name", TWINS)
def test_introspection_matches_python_function(name):
    cpp, twin = TWINS[name]
    assert described(cpp) == described(twin)
    assert cpp.__module__ == "_bridge_probe" and cpp.__globals__ is vars(probe)
    assert cpp.__name__ == cpp.__code__.co_name


@pytest.mark.parametrize("attribute", ["check", "items_for", "create", "normalize", "__init__"])
def test_methods_bind_like_python_methods(attribute):
    raw = vars(probe.Guard)[attribute]
    for cpp_owner, twin_owner in [(probe.Guard("k"), Guard("k")), (probe.Guard, Guard)]:
        cpp, twin = getattr(cpp_owner, attribute), getattr(twin_owner, attribute)
        assert described(cpp) == described(twin)
        if inspect.ismethod(twin):
            assert cpp.__self__ is (cpp_owner if twin.__self__ is twin_owner else probe.Guard)
            assert cpp.__func__ is getattr(raw, "__func__", raw)


class PairHost:
    pair = probe.pair  # placed in a Python class, it binds like a def


CALLS = [
    ("pair", (), {}),
    ("pair", (1,), {}),
    ("pair", (1, 2, 3, 4), {}),
    ("pair", (1, 2), {"first": 3}),
    ("pair", (1,), {"secnd": 2}),
    ("pair", (1,), {"Second": 2, "first": 1}),
    ("pair", (1, 2), {"zzz": 1}),
    ("pair", (1, 2, 3, 4), {"zzz": 1}),  # unexpected keywords are reported before surplus positionals
    ("bound pair", (1, 2, 3), {}),
    ("bound pair", (), {"self": 1, "first": 2}),
    ("bound pair", (), {"frist": 2}),
    ("strict", (), {"code": 1, "message": "m"}),
    ("strict", (1,), {}),
    ("strict", (1,), {"code": 1}),
    ("strict", (1, 2), {}),
    ("strict", (1, 2), {"code": 1}),
    ("strict", (1, 2, 3), {"code": 1, "message": "m"}),
    ("strict", (1,), {"cod": 1, "message": "m"}),
    ("strict", (1,), {"code": 1, "message": "m", "error": 2}),
    ("echo", (), {}),
    ("echo", ("t",), {}),
    ("echo", ("t", 1, 2), {"text": "x", "items": []}),
    ("echo_async", ("t", 1), {}),
    ("echo_async", ("t",), {"numbr": 1}),
    ("echo_async", (), {"number": 1}),
    ("context_roundtrip", (), {}),
    ("context_roundtrip", (1,), {"reader": 3}),
    ("nothing", (1, 2, 3), {"c": 1}),
    ("nothing", (1, 2, 3, 4), {"c": 1, "d": 2}),
    ("add_later", (1,), {"a": 1}),
    ("trivial", (1,), {}),
    ("trivial", (), {"x": 1}),
]


def callables(name):
    if name == "bound pair":
        return PairHost().pair, Pair().pair
    return TWINS[name]


def type_error(f, args, kwargs):
    with pytest.raises(TypeError) as raised:
        f(*args, **kwargs)
    return str(raised.value)


@pytest.mark.parametrize("name, args, kwargs", CALLS)
def test_argument_errors_are_worded_like_cpython(name, args, kwargs):
    cpp, twin = callables(name)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frames = probe.live_frames()
        assert type_error(cpp, args, kwargs) == type_error(twin, args, kwargs)
        assert probe.live_frames() == frames  # a refused call makes no coroutine...
    assert caught == []  # ...so nothing goes un-awaited


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("t",), {"items": []}),
        (("t", 1, 2, 3), {"items": [1], "mapping": {"a": 1}, "kind": int, "x": 1}),
        ((), {"text": "t", "number": None, "items": [], "rest": 5}),  # `rest` is no keyword: it lands in **extra
    ],
)
def test_binding_matches_python_function(args, kwargs):
    assert probe.echo(*args, **kwargs) == echo(*args, **kwargs)


def uninterned(name):  # a text equal to `name` but another object than the interned name
    return "".join(list(name))


def strict(self, *, code, message, errors=None):  # Strict.__init__, giving back what it was given
    return (self, code, message, errors)


# Keywords in any order, a keyword for a positional parameter, and a keyword that is equal to
# the parameter's name but not the interned name itself, each to the slot that Python fills.
@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("pair", (0,), {"first": 1, "second": 2}),
        ("pair", (0,), {"second": 2, "first": 1}),
        ("pair", (), {"second": 2, "self": 0, "first": 1}),
        ("pair", (0,), {uninterned("first"): 1}),
        ("strict", (0,), {"message": "m", "code": 1}),
        ("strict", (0,), {"errors": 3, "code": 1, "message": "m"}),
        ("strict", (0,), {"code": 1, "errors": 3, "message": "m"}),
        ("strict", (), {"message": "m", "self": 0, "errors": 3, "code": 1}),
        ("strict", (0,), {uninterned("code"): 1, "message": "m"}),
    ],
)
def test_keywords_reach_their_parameters(name, args, kwargs):
    twin = {"pair": Pair.pair, "strict": strict}[name]
    assert getattr(probe, name)(*args, **kwargs) == twin(*args, **kwargs)


class StrSub(str):
    pass


class IntSub(int):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


GOOD = {"text": "t", "items": []}


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"text": b"t"}, "echo() argument 'text' must be str, not bytes"),
        ({"text": StrSub("t")}, "echo() argument 'text' must be str, not StrSub"),
        ({"text": None}, "echo() argument 'text' must be str, not None"),
        ({"number": True}, "echo() argument 'number' must be int or None, not bool"),
        ({"number": 1.0}, "echo() argument 'number' must be int or None, not float"),
        ({"number": IntSub(1)}, "echo() argument 'number' must be int or None, not IntSub"),
        ({"items": ListSub()}, "echo() argument 'items' must be list, not ListSub"),
        ({"items": ()}, "echo() argument 'items' must be list, not tuple"),
        ({"items": None}, "echo() argument 'items' must be list, not None"),
        ({"mapping": DictSub()}, "echo() argument 'mapping' must be dict, not DictSub"),
        ({"kind": 1}, "echo() argument 'kind' must be a class, not int"),
        ({"kind": None}, "echo() argument 'kind' must be a class, not None"),  # its default, yet not allowed
    ],
)
def test_exact_type_checks_name_the_argument(changes, message):
    assert type_error(probe.echo, (), GOOD | changes) == message
    if "text" in changes:  # given by position, the same check
        assert type_error(probe.echo, (changes["text"],), {"items": []}) == message


def test_values_of_exactly_the_declared_type_pass():
    assert probe.echo("", 2**80, items=[], mapping={}, kind=bool) == ("", 2**80, (), [], {}, bool, {})
    assert probe.echo("t", None, items=[])[1:6:4] == (None, None)


def test_refused_coroutine_call_makes_no_coroutine():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frames = probe.live_frames()
        for kwargs in ({"number": True}, {"number": 1.0}, {"number": None}):
            assert type_error(probe.echo_async, ("t",), kwargs).startswith("echo_async() argument 'number' must be int")
        assert type_error(probe.echo_async, (b"t",), {"number": 1}) == (
            "echo_async() argument 'text' must be str, not bytes"
        )
        assert probe.live_frames() == frames
    assert caught == []
    assert asyncio.run(probe.echo_async("t", number=1)) == ("t", 1)
