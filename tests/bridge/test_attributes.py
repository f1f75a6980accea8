"""Attributes of the bridge's objects: the writable ones of function-like objects take what a
Python function's take, and no attribute, set, deleted or read with any value, breaks anything."""

import asyncio
import random

import pytest

import _bridge_probe as probe

FUNCTIONS = [probe.trivial, probe.echo, probe.Guard.__init__, probe.CodedError.__init__, probe.Guard.items_for]
WRITABLE = ["__name__", "__qualname__", "__doc__", "__module__"]


class Text(str):
    pass


@pytest.fixture(autouse=True)
def restored_functions():
    """The probe's functions are shared by every test: put back what a test changed."""
    # A test may also replace a function's __dict__, even with a dict that another object holds.
    saved = [(f, {name: getattr(f, name) for name in WRITABLE}, dict(f.__dict__)) for f in FUNCTIONS]
    yield
    for f, values, attributes in saved:
        f.__dict__ = attributes
        for name, value in values.items():
            setattr(f, name, value)


def python_function():
    """A docstring."""


def change(f, name, value):
    try:
        if value is DELETE:
            delattr(f, name)
        else:
            setattr(f, name, value)
        return ("read", getattr(f, name))
    except Exception as e:
        return ("raise", type(e).__name__, str(e))


DELETE = object()


@pytest.mark.parametrize(
    "value",
    [DELETE, "renamed", Text("text"), 1, None, b"bytes"],
    ids=["delete", "str", "str-subclass", "int", "none", "bytes"],
)
@pytest.mark.parametrize("name", [*WRITABLE, "__dict__"])
def test_writable_attributes_take_what_a_python_functions_take(name, value):
    assert change(probe.echo, name, value) == change(python_function, name, value)
    with pytest.raises(TypeError, match=r"missing 1 required keyword-only argument: 'items'$"):
        probe.echo("t")  # the message starts with the qualified name


def objects():
    """One of each kind of the bridge's objects, made afresh."""
    g = probe.Guard("x").items_for()
    return [
        *FUNCTIONS,
        probe.Guard("x").check,
        probe.Guard.create,
        probe.add_later(1, 2),
        g,
        g.__anext__(),
        g.aclose(),
    ]


VALUES = [
    None,
    0,
    -1,
    2**100,
    1.5,
    "",
    "a.b",
    Text("t"),
    b"b",
    (),
    ("a",),
    [],
    {},
    object(),
    probe.trivial,
    Text,
    ValueError("v"),
    lambda: None,
    ...,
    NotImplemented,
]
NAMES = [
    "__name__",
    "__qualname__",
    "__module__",
    "__doc__",
    "__dict__",
    "__code__",
    "__defaults__",
    "__kwdefaults__",
    "__annotations__",
    "__signature__",
    "__globals__",
    "__wrapped__",
    "__class__",
    "__self__",
    "__func__",
    "cr_running",
    "ag_running",
    "made_up",
]


def use(o):
    """What a host does with such an object: shows it, reads it, calls it, drives and closes it."""
    repr(o)
    for name in dir(o):
        try:
            getattr(o, name)
        except Exception:
            pass
    if callable(o):
        for args, kwargs in [((), {}), (tuple(range(9)), {"bogus": 1}), (("t",), {"items": []})]:
            try:
                r = o(*args, **kwargs)
            except Exception:
                continue
            if hasattr(r, "close"):
                r.close()
            elif hasattr(r, "aclose"):
                asyncio.run(r.aclose())
    if hasattr(o, "send") and hasattr(o, "close"):
        try:
            o.send(None)
        except Exception:
            pass
        try:
            o.close()
        except Exception:
            pass


@pytest.mark.parametrize("seed", range(4))
def test_random_attribute_changes_break_nothing(seed):
    rng = random.Random(seed)
    for _ in range(150):
        made = objects()
        o = rng.choice(made)
        names = sorted(set(dir(o)) | set(NAMES))
        for _ in range(8):
            name, value, action = rng.choice(names), rng.choice(VALUES), rng.choice(["set", "delete", "get"])
            try:
                if action == "set":
                    setattr(o, name, value)
                elif action == "delete":
                    delattr(o, name)
                else:
                    getattr(o, name)
            except Exception:
                pass
        for each in made:
            use(each)
    asyncio.run(asyncio.sleep(0))


def test_types_have_a_text_module():
    g = probe.counter(1, [])
    kinds = [probe.trivial, probe.add_later(1, 2), g, g.__anext__()]
    assert {type(o).__name__: type(o).__module__ for o in kinds} == {
        "function": "bridge",
        "coroutine": "bridge",
        "async_generator": "bridge",
        "async_generator_asend": "bridge",
    }
    kinds[1].close()
