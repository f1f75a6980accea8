"""asyncio's tasks, gather, wait_for and shield over C++ awaitables, against `async def` twins:
exhausted, closed and cancelled ones end the same way, and the loop reports nothing else."""

import asyncio
import re
import sys

import pytest

import _bridge_probe as probe


class Twin:
    @staticmethod
    async def add_later(a, b):
        await asyncio.sleep(0)
        return a + b

    @staticmethod
    async def await_it(aw):
        return await aw

    @staticmethod
    async def yields_after_close():
        try:
            yield 1
        except BaseException as e:
            if isinstance(e, Exception):
                raise
        yield 2

    class Guard:
        items = (1, 2, 3)

        def __init__(self, needed):
            pass

        async def items_for(self):
            for item in self.items:
                await asyncio.sleep(0)
                yield item


async def exhausted(ns):
    """A generator that has yielded its last item: the next step runs its body to the end."""
    g = ns.Guard("x").items_for()
    for _ in ns.Guard.items:
        await anext(g)
    return g


async def task_over_anext_of_exhausted(ns):
    return await asyncio.create_task(anext(await exhausted(ns)))


async def task_over_anext_of_finished(ns):
    g = ns.Guard("x").items_for()
    async for _ in g:
        pass
    return await asyncio.create_task(anext(g))


async def gather_over_anext_of_exhausted(ns):
    return await asyncio.gather(anext(await exhausted(ns)), return_exceptions=True)


async def wait_for_anext_of_exhausted(ns):
    return await asyncio.wait_for(anext(await exhausted(ns)), 5)


async def shield_over_anext_of_exhausted(ns):
    return await asyncio.shield(anext(await exhausted(ns)))


async def task_over_anext_yielding(ns):
    return await asyncio.create_task(anext(ns.Guard("x").items_for()))


async def task_over_aclose_that_yields_again(ns):
    # left out of the loop's shutdown, whose second aclose() depends on the interpreter version
    sys.set_asyncgen_hooks(firstiter=None, finalizer=None)
    g = ns.yields_after_close()
    await anext(g)
    return await asyncio.create_task(g.aclose())


async def task_over_closed_coroutine(ns):
    c = ns.add_later(1, 2)
    c.close()
    return await asyncio.create_task(c)


async def task_over_finished_coroutine(ns):
    c = ns.add_later(1, 2)
    await c
    return await asyncio.create_task(c)


async def cancelled_task(ns):
    t = asyncio.create_task(ns.add_later(1, 2))
    await asyncio.sleep(0)
    t.cancel()
    return await t


async def cancelled_gather(ns):
    f = asyncio.gather(ns.add_later(1, 2), ns.await_it(asyncio.sleep(10)))
    await asyncio.sleep(0)
    f.cancel()
    return await f


async def wait_for_times_out(ns):
    return await asyncio.wait_for(ns.await_it(asyncio.sleep(10)), 0.01)


async def shield_outlives_its_cancelled_waiter(ns):
    inner = asyncio.ensure_future(ns.add_later(1, 2))
    outer = asyncio.ensure_future(asyncio.shield(inner))
    await asyncio.sleep(0)
    outer.cancel()
    try:
        await outer
    except asyncio.CancelledError:
        pass
    return outer.cancelled(), await inner


SCENARIOS = [
    task_over_anext_of_exhausted,
    task_over_anext_of_finished,
    gather_over_anext_of_exhausted,
    wait_for_anext_of_exhausted,
    shield_over_anext_of_exhausted,
    task_over_anext_yielding,
    task_over_aclose_that_yields_again,
    task_over_closed_coroutine,
    task_over_finished_coroutine,
    cancelled_task,
    cancelled_gather,
    wait_for_times_out,
    shield_outlives_its_cancelled_waiter,
]


def run(scenario, ns):
    """What the scenario ends with, and what the loop reported on the side."""
    reported = []

    async def main():
        asyncio.get_running_loop().set_exception_handler(
            lambda loop, context: reported.append(re.sub(r"<[^>]*>", "<object>", context["message"]))
        )
        async with asyncio.timeout(5):
            return await scenario(ns)

    try:
        end = ("value", repr(asyncio.run(main())))
    except BaseException as e:
        end = ("raise", type(e).__name__, str(e))
    return end, reported


@pytest.mark.parametrize("scenario", SCENARIOS, ids=[s.__name__ for s in SCENARIOS])
def test_ends_like_async_def(scenario):
    assert run(scenario, probe) == run(scenario, Twin)
