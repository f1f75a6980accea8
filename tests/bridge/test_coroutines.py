"""C++ coroutines seen from Python: results, delegation, errors, the send/throw/close protocol,
cancellation, context variables, the never-awaited warning and garbage collection.

Where Python defines the behaviour, a scenario runs on the probe's C++ coroutine and on an
`async def` twin with the same body, and both must give the caller the same thing.
"""

import asyncio
import collections.abc
import contextvars
import gc
import sys
import traceback
import types
import warnings
import weakref

import pytest

import _bridge_probe as probe


class Twin:
    """`async def` versions of the probe's coroutines, line for line."""

    @staticmethod
    async def await_it(aw):
        return await aw

    @staticmethod
    async def catch_ordinary(aw):
        try:
            r = await aw
            return ("ok", r)
        except Exception as e:
            return ("caught", type(e).__name__, str(e))

    @staticmethod
    async def cleanup_log(aw, log):
        err = None
        try:
            await aw
        except BaseException as e:
            err = e
        await asyncio.sleep(0)
        if err is not None:
            log.append(f"cleanup:{type(err).__name__}")
            raise err
        log.append("done")

    @staticmethod
    async def returns_when_closed(aw):
        try:
            await aw
        except GeneratorExit:
            return "closed"


class Tick:
    """Yields "tick" to whoever drives it, then returns what it was sent."""

    def __await__(self):
        sent = yield "tick"
        return ("sent", sent)


def outcome(call):
    """What the caller of one protocol step sees."""
    try:
        return ("value", call())
    except StopIteration as e:
        return ("return", e.value)
    except BaseException as e:
        return ("raise", type(e).__name__, str(e))


REUSE = ("raise", "RuntimeError", "cannot reuse already awaited coroutine")


def send_resumes_the_awaited_object(ns):
    c = ns.await_it(Tick())
    return [outcome(lambda: c.send(None)), outcome(lambda: c.send(5)), outcome(lambda: c.send(None))]


def thrown_error_is_catchable_in_the_body(ns):
    c = ns.catch_ordinary(Tick())
    return [outcome(lambda: c.send(None)), outcome(lambda: c.throw(ValueError("x")))]


def throw_with_a_class(ns):
    c = ns.await_it(Tick())
    return [outcome(lambda: c.send(None)), outcome(lambda: c.throw(KeyError))]


def throw_before_start_closes(ns):
    c = ns.await_it(Tick())
    return [outcome(lambda: c.throw(KeyError("k"))), outcome(lambda: c.send(None))]


def close_suspended(ns):
    c = ns.catch_ordinary(Tick())
    return [outcome(lambda: c.send(None)), outcome(c.close), outcome(c.close), outcome(lambda: c.send(None))]


def close_returns_what_the_body_returns(ns):
    c = ns.returns_when_closed(Tick())
    return [outcome(lambda: c.send(None)), outcome(c.close)]


def close_before_start(ns):
    c = ns.await_it(Tick())
    return [outcome(c.close), outcome(lambda: c.send(None))]


def send_value_before_start(ns):
    c = ns.await_it(Tick())
    first = outcome(lambda: c.send(1))
    c.close()
    return [first]


def clean_up_that_awaits_during_close(ns):
    log = []
    c = ns.cleanup_log(Tick(), log)
    return [outcome(lambda: c.send(None)), outcome(c.close), log]


def clean_up_after_cancellation(ns):
    log = []
    c = ns.cleanup_log(Tick(), log)
    steps = [outcome(lambda: c.send(None)), outcome(lambda: c.throw(asyncio.CancelledError()))]
    return [*steps, outcome(lambda: c.send(None)), log]


def reentrant_send(ns):
    holder = []

    async def reenter():
        return holder[0].send(None)

    c = ns.await_it(reenter())
    holder.append(c)
    return [outcome(lambda: c.send(None))]


def throw_something_else(ns):
    c = ns.await_it(Tick())
    first = outcome(lambda: c.throw(1))
    c.close()
    return [first]


def throw_with_a_wrong_count(ns):
    c = ns.await_it(Tick())
    counts = [outcome(lambda: c.throw()), outcome(lambda: c.throw(KeyError, None, None, None))]
    c.close()
    return counts


def generator_based_coroutine(ns):
    @types.coroutine
    def legacy():
        yield "legacy"
        return "L"

    c = ns.await_it(legacy())
    return [outcome(lambda: c.send(None)), outcome(lambda: c.send(None))]


def await_returning_a_non_iterator(ns):
    class Bad:
        def __await__(self):
            return 1

    return [outcome(lambda: ns.await_it(Bad()).send(None))]


PROTOCOL = [
    (send_resumes_the_awaited_object, [("value", "tick"), ("return", ("sent", 5)), REUSE]),
    (thrown_error_is_catchable_in_the_body, [("value", "tick"), ("return", ("caught", "ValueError", "x"))]),
    (throw_with_a_class, [("value", "tick"), ("raise", "KeyError", "")]),
    (throw_before_start_closes, [("raise", "KeyError", "'k'"), REUSE]),
    (close_suspended, [("value", "tick"), ("value", None), ("value", None), REUSE]),
    # since CPython 3.13, close() gives what the body returned on GeneratorExit
    (
        close_returns_what_the_body_returns,
        [("value", "tick"), ("value", "closed" if sys.version_info >= (3, 13) else None)],
    ),
    (close_before_start, [("value", None), REUSE]),
    (send_value_before_start, [("raise", "TypeError", "can't send non-None value to a just-started coroutine")]),
    (
        clean_up_that_awaits_during_close,
        [("value", "tick"), ("raise", "RuntimeError", "coroutine ignored GeneratorExit"), []],
    ),
    (
        clean_up_after_cancellation,
        [("value", "tick"), ("value", None), ("raise", "CancelledError", ""), ["cleanup:CancelledError"]],
    ),
    (reentrant_send, [("raise", "ValueError", "coroutine already executing")]),
    (
        throw_something_else,
        [("raise", "TypeError", "exceptions must be classes or instances deriving from BaseException, not int")],
    ),
    (
        throw_with_a_wrong_count,
        [
            ("raise", "TypeError", "throw expected at least 1 argument, got 0"),
            ("raise", "TypeError", "throw expected at most 3 arguments, got 4"),
        ],
    ),
    (generator_based_coroutine, [("value", "legacy"), ("return", "L")]),
    (await_returning_a_non_iterator, [("raise", "TypeError", "__await__() returned non-iterator of type 'int'")]),
]


@pytest.mark.parametrize("scenario, expected", PROTOCOL, ids=[s.__name__ for s, _ in PROTOCOL])
def test_send_throw_close_protocol_matches_async_def(scenario, expected):
    interpreter = scenario(Twin)
    assert scenario(probe) == interpreter
    assert interpreter == expected  # the scenario shows what it is named for


def test_is_a_coroutine_for_asyncio_and_collections_abc():
    c = probe.add_later(1, 2)
    try:
        assert isinstance(c, collections.abc.Coroutine)
        assert asyncio.iscoroutine(c)
        assert c.__qualname__ == "add_later" and c.cr_running is False
        assert c.__await__() is c
    finally:
        c.close()


def test_results_and_delegation():
    async def py_value():
        await asyncio.sleep(0)
        return "py"

    async def main():
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        loop.call_later(0.001, fut.set_result, 7)
        task = asyncio.create_task(probe.add_later(2, 3))
        return [
            await probe.trivial(),
            await probe.trivial_value(),
            await probe.await_it(py_value()),
            await probe.await_it(fut),
            await probe.await_it(asyncio.sleep(0.001, "slept")),
            await probe.await_it(probe.add_later(1, 1)),  # C++ awaiting C++ through its Python object
            await probe.chain(),  # C++ awaiting a C++ coroutine directly
            await task,
            await asyncio.gather(*(probe.add_later(i, i) for i in range(3))),
        ]

    assert asyncio.run(main()) == [None, 1, "py", 7, "slept", 2, 30, 5, [0, 2, 4]]


def test_a_coroutine_is_the_main_of_asyncio_run():
    assert asyncio.run(probe.add_later(20, 22)) == 42


def test_python_error_crosses_cpp_unchanged():
    err = ValueError("boom")

    async def fails():
        await asyncio.sleep(0)
        raise err

    async def main():
        assert await probe.catch_ordinary(fails()) == ("caught", "ValueError", "boom")
        with pytest.raises(ValueError) as raised:
            await probe.await_it(fails())
        assert raised.value is err
        frames = [frame.name for frame in traceback.extract_tb(raised.value.__traceback__)]
        assert "fails" in frames
        with pytest.raises(ValueError) as raised:  # through a task too
            await asyncio.create_task(probe.await_it(fails()))
        assert raised.value is err

    asyncio.run(main())


@pytest.mark.parametrize(
    "kind, error, message",
    [
        ("value", ValueError, "bad value"),  # std::invalid_argument
        ("key", KeyError, "'k'"),
        ("python", LookupError, "from python"),
    ],
)
def test_cpp_error_reaches_python(kind, error, message):
    with pytest.raises(error) as raised:
        asyncio.run(probe.raise_kind(kind))
    assert type(raised.value) is error and str(raised.value) == message


def test_stop_iteration_leaving_a_body_becomes_runtime_error():
    async def twin():
        await asyncio.sleep(0)
        raise StopIteration("leak")

    seen = []
    for coroutine in (probe.raise_kind("stop"), twin()):
        with pytest.raises(RuntimeError) as raised:
            asyncio.run(coroutine)
        seen.append((str(raised.value), type(raised.value.__cause__), str(raised.value.__cause__)))
    assert seen[0] == seen[1] == ("coroutine raised StopIteration", StopIteration, "leak")


def test_cancellation_reaches_the_awaited_object_and_cpp_clean_up():
    seen = []

    async def inner():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            seen.append("inner cancelled")
            raise

    async def main():
        log = []
        tasks = [
            asyncio.create_task(probe.cleanup_log(asyncio.sleep(10), log)),
            asyncio.create_task(probe.await_it(inner())),
            asyncio.create_task(probe.catch_ordinary(asyncio.sleep(10))),  # catches Exception only
        ]
        await asyncio.sleep(0)
        for task in tasks:
            task.cancel("stop")
        results = await asyncio.gather(*tasks, return_exceptions=True)
        assert [type(r) for r in results] == [asyncio.CancelledError] * 3
        assert all(task.cancelled() for task in tasks)
        assert log == ["cleanup:CancelledError"]
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0.001):
                await probe.cleanup_log(asyncio.sleep(10), log)
        assert log == ["cleanup:CancelledError"] * 2

    asyncio.run(main())
    assert seen == ["inner cancelled"]


def test_context_variables_are_read_and_set_in_the_callers_context():
    var = contextvars.ContextVar("var")

    async def reader():
        return var.get()

    async def main():
        var.set("outer")
        assert await probe.context_roundtrip(var, "set by C++", reader) == ("outer", "outer", "set by C++")
        assert var.get() == "set by C++"  # awaited directly: the caller's context, as in Python

    asyncio.run(main())


def test_context_variables_stay_per_task():
    var = contextvars.ContextVar("var")

    async def slow_reader():
        await asyncio.sleep(0)  # the other tasks set their values meanwhile
        return var.get()

    async def main():
        var.set("outer")
        tasks = [asyncio.create_task(probe.context_roundtrip(var, v, slow_reader)) for v in "abc"]
        results = await asyncio.gather(*tasks)
        return results, var.get()

    results, after = asyncio.run(main())
    assert results == [("outer", "outer", v) for v in "abc"]
    assert after == "outer"


def test_never_awaited_coroutine_warns_like_async_def():
    async def add_later(a, b):
        pass

    add_later.__qualname__ = "add_later"  # as if defined at module level, like the probe's

    def dropped(make):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            make()
            gc.collect()
        return [(w.category, str(w.message)) for w in caught]

    assert (
        dropped(lambda: probe.add_later(1, 2))
        == dropped(lambda: add_later(1, 2))
        == [(RuntimeWarning, "coroutine 'add_later' was never awaited")]
    )
    guard = probe.Guard("x")
    assert dropped(lambda: guard.check(None)) == [(RuntimeWarning, "coroutine 'Guard.check' was never awaited")]
    # started, closed or thrown into: no warning
    assert dropped(lambda: probe.add_later(1, 2).close()) == []
    assert dropped(lambda: outcome(lambda: probe.add_later(1, 2).throw(KeyError))) == []


def test_dropping_a_suspended_coroutine_closes_what_it_awaits():
    log = []

    async def inner():
        try:
            await Tick()
        finally:
            log.append("inner closed")

    c = probe.await_it(inner())
    assert c.send(None) == "tick"
    del c
    gc.collect()
    assert log == ["inner closed"]


def test_cycle_through_a_frame_is_collected():
    class Box:
        def __await__(self):
            return (yield "box")

    box = Box()
    c = probe.await_it(box)
    box.owner = c  # c -> its argument -> c
    assert c.send(None) == "box"
    ref = weakref.ref(c)
    del c, box
    gc.collect()
    assert ref() is None
