"""Memory check of the bridge: a million awaits of C++ coroutines and async generators, over the
result, delegation, error, cancellation, argument-error and async-generator paths.

Prints resident memory before and after, the tracemalloc delta (over the first fifth of the run:
tracing triples the cost of an allocation), the reference-count delta of a sentinel object that
every path carries, and the C++ frames still alive; exits with status 1 if any of them shows
growth beyond a small bound.

    python bench/leakcheck.py [--awaits N]
"""

import argparse
import asyncio
import gc
import resource
import sys
import time
import tracemalloc
from typing import ClassVar

import _bridge_probe as probe

RSS_BOUND_KB = 2048  # allocator noise; a leak of one object per await is ~50 MB over 1M awaits
TRACED_BOUND_B = 64 * 1024

sentinel = object()


def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() // 1024


async def py_value(value):
    return value


async def py_fail(value):
    raise ValueError(value)


class Request:
    headers: ClassVar[dict[str, str]] = {"x-pass": "k"}


async def iteration(guard, log, cancel):
    """One pass over every path: 16 awaits of C++ coroutines and async-generator steps."""
    await probe.trivial()
    await probe.trivial_value()
    assert await probe.await_it(py_value(sentinel)) is sentinel  # C++ awaiting Python
    await probe.await_it(probe.await_it(py_value(sentinel)))  # C++ awaiting C++
    await probe.catch_ordinary(py_fail(sentinel))  # Python error caught in C++
    try:
        await probe.await_it(py_fail(sentinel))  # Python error through C++
    except ValueError:
        pass
    try:
        await probe.raise_kind("value")  # C++ exception
    except ValueError:
        pass
    try:
        await probe.raise_kind("stop")  # StopIteration turned into RuntimeError
    except RuntimeError:
        pass
    await guard.check(Request())  # bound method
    try:
        probe.echo_async(sentinel, number=1)  # refused before a coroutine exists
    except TypeError:
        pass
    async for _ in probe.counter(2, log):  # 3 steps
        pass
    g = probe.counter(3, log)
    await anext(g)
    await g.athrow(KeyError(sentinel))  # recovered inside the generator
    await g.aclose()
    log.clear()
    if cancel:
        task = asyncio.create_task(probe.cleanup_log(asyncio.sleep(1), log))
        await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
        log.clear()


AWAITS_PER_ITERATION = 16


async def run(iterations):
    guard = probe.Guard("k")
    log = []
    for i in range(iterations):
        await iteration(guard, log, cancel=i % 10 == 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--awaits", type=int, default=1_000_000)
    options = parser.parse_args()
    iterations = options.awaits // AWAITS_PER_ITERATION
    # tracemalloc triples the cost of every allocation: it watches the first fifth of the run,
    # resident memory, references and frames watch all of it.
    traced_iterations = iterations // 5

    tracemalloc.start()
    asyncio.run(run(max(iterations // 50, 100)))  # warm-up: pools, caches, interned names
    gc.collect()
    rss_before, refs_before = rss_kb(), sys.getrefcount(sentinel)
    traced_before = tracemalloc.get_traced_memory()[0]
    started = time.perf_counter()
    asyncio.run(run(traced_iterations))
    gc.collect()
    traced_delta = tracemalloc.get_traced_memory()[0] - traced_before
    tracemalloc.stop()
    asyncio.run(run(iterations - traced_iterations))
    elapsed = time.perf_counter() - started
    gc.collect()
    rss_delta = rss_kb() - rss_before
    refs_delta = sys.getrefcount(sentinel) - refs_before
    frames = probe.live_frames()

    print(f"{iterations * AWAITS_PER_ITERATION} awaits in {elapsed:.1f} s")
    print(f"resident memory   {rss_before} kB -> {rss_before + rss_delta} kB ({rss_delta:+d} kB)")
    print(f"tracemalloc delta {traced_delta:+d} B (over the first {traced_iterations * AWAITS_PER_ITERATION} awaits)")
    print(f"sentinel refcount {refs_delta:+d}")
    print(f"live C++ frames   {frames}")
    problems = []
    if rss_delta > RSS_BOUND_KB:
        problems.append(f"resident memory grew by {rss_delta} kB (bound {RSS_BOUND_KB} kB)")
    if traced_delta > TRACED_BOUND_B:
        problems.append(f"traced memory grew by {traced_delta} B (bound {TRACED_BOUND_B} B)")
    if refs_delta:
        problems.append(f"the sentinel gained {refs_delta} references")
    if frames:
        problems.append(f"{frames} C++ frames are still alive")
    for problem in problems:
        print("LEAK:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
