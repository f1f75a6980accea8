"""Host code that runs inside a bridge step (a hook, an argument's conversion, a key's hash) and
comes back into the same object: the bridge answers as CPython does, and never runs a body twice
at once or reads a name that was replaced meanwhile."""

import asyncio
import sys
import threading
import time

import pytest

import _bridge_probe as probe


async def empty():
    return
    yield


async def py_await_it(aw):
    return await aw


@pytest.mark.parametrize("await_it", [py_await_it, probe.await_it], ids=["python", "bridge"])
def test_stop_async_iteration_passes_through_a_coroutine(await_it):
    class Items:  # an async iterator whose __anext__ is a coroutine
        def __init__(self):
            self.source = empty()

        def __aiter__(self):
            return self

        def __anext__(self):
            return await_it(anext(self.source))

    async def main():
        with pytest.raises(StopAsyncIteration):
            await await_it(anext(empty()))
        return [x async for x in Items()]

    assert asyncio.run(main()) == []


ALREADY_RUNNING = "RuntimeError: anext(): asynchronous generator is already running"


def finish(step):
    try:
        while True:
            step.send(None)
    except BaseException:
        pass


def first_step(g, seen):
    """Starts a step of `g` and returns it, or notes why it was refused."""
    step = anext(g)
    try:
        step.send(None)
    except StopIteration:
        pass
    except BaseException as e:
        seen.append(f"{type(e).__name__}: {e}")
    return step


def test_a_body_that_steps_its_own_generator_is_told_it_is_running():
    seen = []

    class Count:
        def __index__(self):
            first_step(g, seen)
            return 1

    async def twin():
        first_step(h, seen)
        yield 1

    g, h = probe.counter(Count(), []), twin()
    finish(first_step(g, seen))
    finish(first_step(h, seen))
    asyncio.run(g.aclose()), asyncio.run(h.aclose())
    assert seen == [ALREADY_RUNNING, ALREADY_RUNNING]


def test_a_first_iteration_hook_that_lets_the_gil_go_does_not_start_the_body_twice():
    calls, seen, steps = [], [], []

    class SlowCount:
        def __index__(self):
            calls.append(1)
            time.sleep(0.2)  # the GIL goes while the body runs
            return 2

    g = probe.counter(SlowCount(), [])

    def with_a_slow_hook():
        sys.set_asyncgen_hooks(firstiter=lambda gen: time.sleep(0.1))  # this thread's hook
        steps.append(first_step(g, seen))

    thread = threading.Thread(target=with_a_slow_hook)
    thread.start()
    time.sleep(0.02)
    steps.append(first_step(g, seen))  # starts while the other thread is in its hook
    thread.join()
    for step in steps:
        finish(step)
    asyncio.run(g.aclose())
    assert len(calls) == 1 and seen == [ALREADY_RUNNING]


def test_a_name_replaced_while_the_arguments_are_bound_is_not_read_freed():
    f = probe.echo
    saved = f.__qualname__

    class Key(str):
        def __hash__(self):
            # a str made here, so that the old name loses its last reference
            f.__qualname__ = "".join(["re", "named"])  # noqa: FLY002
            return str.__hash__(self)

    try:
        for i in range(5):
            f.__qualname__ = "".join(["echo_", str(i) * 40])
            with pytest.raises(TypeError) as caught:
                f(**{Key("extra_key"): 1})  # building this dict already renames it once
            assert str(caught.value) == "renamed() missing 1 required positional argument: 'text'"
    finally:
        f.__qualname__ = saved
