"""C++ async generators seen from Python: __anext__, asend, athrow, aclose, the awaitables they
return, contextlib's asynccontextmanager and asyncio's finaliser hooks.

As for coroutines, protocol scenarios run on the probe's generator and on an `async def` twin
with the same body and must agree.
"""

import asyncio
import collections.abc
import contextlib
import gc
import sys

import pytest

import _bridge_probe as probe


class Twin:
    @staticmethod
    async def counter(n, log):
        err = None
        try:
            for i in range(n):
                await asyncio.sleep(0)
                sent = yield i
                if sent is not None:
                    log.append(("sent", sent))
        except BaseException as e:
            err = e
        await asyncio.sleep(0)
        log.append(f"cleanup:{type(err).__name__}" if err is not None else "cleanup:normal")
        if err is not None:
            if isinstance(err, KeyError):
                yield "recovered"
                return
            raise err

    class Guard:
        items = (1, 2, 3)

        async def items_for(self):
            for item in self.items:
                await asyncio.sleep(0)
                yield item


class Items:
    items = ("a", "b")


def outcome(call):
    try:
        return ("value", call())
    except StopIteration as e:
        return ("return", e.value)
    except BaseException as e:
        return ("raise", type(e).__name__, str(e))


def drive(awaitable):
    """Runs one __anext__/asend/athrow/aclose awaitable by hand (the generators only ever yield
    None to the driver, from asyncio.sleep(0)); gives what the await ends with."""
    for _ in range(100):
        step = outcome(lambda: awaitable.send(None))
        if step != ("value", None):
            return step
    raise AssertionError("the awaitable never finished")


STOP = ("raise", "StopAsyncIteration", "")


def anext_asend_aclose(ns):
    log = []
    g = ns.counter(5, log)
    return [drive(g.__anext__()), drive(g.asend("x")), drive(g.aclose()), drive(g.__anext__()), drive(g.aclose()), log]


def runs_to_the_end(ns):
    log = []
    g = ns.counter(2, log)
    return [drive(g.__anext__()) for _ in range(3)] + [log]


def athrow_recovered_in_the_body(ns):
    log = []
    g = ns.counter(5, log)
    return [drive(g.__anext__()), drive(g.athrow(KeyError("k"))), drive(g.__anext__()), log]


def athrow_not_caught(ns):
    log = []
    g = ns.counter(5, log)
    return [drive(g.__anext__()), drive(g.athrow(ValueError("v"))), drive(g.__anext__()), log]


def athrow_before_start(ns):
    log = []
    g = ns.counter(5, log)
    return [drive(g.athrow(TypeError("t"))), drive(g.__anext__()), log]


def aclose_before_start(ns):
    log = []
    g = ns.counter(5, log)
    return [drive(g.aclose()), drive(g.__anext__()), log]


def asend_value_before_start(ns):
    g = ns.counter(5, [])
    return [drive(g.asend(1)), drive(g.aclose())]


def second_anext_while_one_is_running(ns):
    log = []
    g = ns.counter(5, log)
    first = g.__anext__()
    steps = [outcome(lambda: first.send(None)), drive(g.__anext__()), drive(first)]
    return [*steps, drive(g.aclose()), log]


def aclose_while_anext_is_running(ns):
    g = ns.counter(5, [])
    first = g.__anext__()
    return [outcome(lambda: first.send(None)), drive(g.aclose()), drive(first), drive(g.aclose())]


def awaiting_a_step_twice(ns):
    g = ns.counter(5, [])
    step, close = g.__anext__(), g.aclose()
    return [drive(step), drive(step), drive(close), drive(close)]


def athrow_after_the_end(ns):
    g = ns.counter(1, [])
    return [drive(g.__anext__()), drive(g.__anext__()), drive(g.athrow(ValueError("late")))]


def closing_a_pending_anext(ns):
    g = ns.Guard.items_for(Items())
    step = g.__anext__()
    return [outcome(lambda: step.send(None)), outcome(step.close), drive(g.__anext__())]


def closing_an_unstarted_anext(ns):
    g = ns.Guard.items_for(Items())
    first = drive(g.__anext__())
    return [first, outcome(g.__anext__().close), drive(g.__anext__())]


def closing_an_unstarted_athrow(ns):
    g = ns.Guard.items_for(Items())
    first = drive(g.__anext__())
    return [first, outcome(g.athrow(ValueError("v")).close), drive(g.__anext__())]


# Closing a step: CPython 3.13 closes the generator behind it; 3.12 only retires the step, and a
# generator the step had started stays marked as running.
CLOSING_A_STEP_CLOSES_THE_GENERATOR = sys.version_info >= (3, 13)
AFTER_A_CLOSED_STEP = STOP if CLOSING_A_STEP_CLOSES_THE_GENERATOR else ("return", "b")


PROTOCOL = [
    (
        anext_asend_aclose,
        [
            ("return", 0),
            ("return", 1),
            ("return", None),
            STOP,
            ("return", None),
            [("sent", "x"), "cleanup:GeneratorExit"],
        ],
    ),
    (runs_to_the_end, [("return", 0), ("return", 1), STOP, ["cleanup:normal"]]),
    (athrow_recovered_in_the_body, [("return", 0), ("return", "recovered"), STOP, ["cleanup:KeyError"]]),
    (athrow_not_caught, [("return", 0), ("raise", "ValueError", "v"), STOP, ["cleanup:ValueError"]]),
    (athrow_before_start, [("raise", "TypeError", "t"), STOP, []]),
    (aclose_before_start, [("return", None), STOP, []]),
    (
        asend_value_before_start,
        [("raise", "TypeError", "can't send non-None value to a just-started async generator"), ("return", None)],
    ),
    (
        second_anext_while_one_is_running,
        [
            ("value", None),
            ("raise", "RuntimeError", "anext(): asynchronous generator is already running"),
            ("return", 0),
            ("return", None),
            ["cleanup:GeneratorExit"],
        ],
    ),
    (
        aclose_while_anext_is_running,
        [
            ("value", None),
            ("raise", "RuntimeError", "aclose(): asynchronous generator is already running"),
            ("return", 0),
            ("return", None),
        ],
    ),
    (
        awaiting_a_step_twice,
        [
            ("return", 0),
            ("raise", "RuntimeError", "cannot reuse already awaited __anext__()/asend()"),
            ("return", None),
            ("raise", "RuntimeError", "cannot reuse already awaited aclose()/athrow()"),
        ],
    ),
    (athrow_after_the_end, [("return", 0), STOP, ("return", None)]),
    (
        closing_a_pending_anext,
        [
            ("value", None),
            ("value", None),
            STOP
            if CLOSING_A_STEP_CLOSES_THE_GENERATOR
            else ("raise", "RuntimeError", "anext(): asynchronous generator is already running"),
        ],
    ),
    (closing_an_unstarted_anext, [("return", "a"), ("value", None), AFTER_A_CLOSED_STEP]),
    (closing_an_unstarted_athrow, [("return", "a"), ("value", None), AFTER_A_CLOSED_STEP]),
]


@pytest.mark.parametrize("scenario, expected", PROTOCOL, ids=[s.__name__ for s, _ in PROTOCOL])
def test_protocol_matches_async_generator(scenario, expected):
    interpreter = scenario(Twin)
    assert scenario(probe) == interpreter
    assert interpreter == expected  # the scenario shows what it is named for


def test_is_an_async_generator():
    g = probe.counter(1, [])
    assert isinstance(g, collections.abc.AsyncGenerator)
    assert g.__aiter__() is g and g.__qualname__ == "counter" and g.ag_running is False
    assert isinstance(g.__anext__(), collections.abc.Coroutine)  # a task may drive a step


def test_async_for_and_same_error_object():
    async def main():
        log = []
        assert [x async for x in probe.counter(3, log)] == [0, 1, 2]
        assert log == ["cleanup:normal"]
        g = probe.counter(3, log)
        await anext(g)
        err = ValueError("v")
        with pytest.raises(ValueError) as raised:
            await g.athrow(err)
        assert raised.value is err  # contextlib relies on the identity
        # a step driven by its own task
        g = probe.counter(3, log)
        assert await asyncio.create_task(anext(g)) == 0
        await g.aclose()

    asyncio.run(main())


@pytest.mark.parametrize("impl", [probe, Twin], ids=["cpp", "twin"])
def test_driven_by_asynccontextmanager(impl):
    log = []
    cm = contextlib.asynccontextmanager(impl.counter)
    body_error = ValueError("body")

    async def main():
        async with cm(1, log) as v:
            assert v == 0
        with pytest.raises(ValueError) as raised:
            async with cm(1, log):
                raise body_error
        assert raised.value is body_error
        with pytest.raises(RuntimeError, match=r"^generator didn't stop after athrow\(\)$"):
            async with cm(1, log):
                raise KeyError("body")  # the generator yields "recovered"

    asyncio.run(main())
    assert log == ["cleanup:normal", "cleanup:ValueError", "cleanup:KeyError"]


def test_asyncio_shutdown_closes_an_unfinished_generator():
    log, keep = [], []

    async def main():
        g = probe.counter(5, log)
        keep.append(g)  # still alive when the loop shuts down
        assert await anext(g) == 0

    asyncio.run(main())  # asyncio.run -> loop.shutdown_asyncgens() -> aclose()
    assert log == ["cleanup:GeneratorExit"]
    keep.clear()


def test_collected_generator_is_closed_on_its_loop():
    log = []

    async def main():
        g = probe.counter(5, log)
        await anext(g)
        del g
        gc.collect()  # the finaliser hook schedules aclose() on the loop
        for _ in range(5):
            await asyncio.sleep(0)
        return list(log)

    assert asyncio.run(main()) == ["cleanup:GeneratorExit"]
