"""Raising what a host's error factory returns, checked against Python's own `raise`."""

import asyncio
import gc

import pytest

import _bridge_probe as probe


class MakesNoException(Exception):
    def __new__(cls, *args):
        return object()


async def python_raise_made(make):
    await asyncio.sleep(0)
    raise make()


FACTORIES = {
    "instance": lambda: ValueError("v"),
    "class": lambda: KeyError,
    "plain object": object,
    "none": lambda: None,
    "text": lambda: "text",
    "a non-exception class": lambda: dict,
    "class making no exception": lambda: MakesNoException,
}


def outcome(f, make):
    async def main():
        return await asyncio.gather(f(make), return_exceptions=True)

    [err] = asyncio.run(asyncio.wait_for(main(), 5))
    return type(err), str(err), err.__context__, err.__cause__


@pytest.mark.parametrize("make", FACTORIES.values(), ids=FACTORIES.keys())
def test_raises_like_python(make):
    assert outcome(probe.raise_made, make) == outcome(python_raise_made, make)
    gc.collect()  # what was raised is still a sound object


async def python_add_later(a, b):
    await asyncio.sleep(0)
    return a + b


@pytest.mark.parametrize(
    "thrown", [MakesNoException, KeyError, object()], ids=["class making no exception", "class", "plain object"]
)
def test_throw_makes_the_exception_like_python(thrown):
    def throw(f):
        c = f(1, 2)
        c.send(None)
        try:
            c.throw(thrown)
        except BaseException as e:
            return type(e), str(e)
        finally:
            c.close()

    assert throw(probe.add_later) == throw(python_add_later)
    gc.collect()
