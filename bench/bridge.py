"""Cost of the C++ side of the bridge against the same code in Python.

Each figure times 100k calls on both sides in one process, in rounds that interleave the two
sides, and prints the median time per call of each side and their ratio (C++ / Python; below
1.0 the C++ side is cheaper). In (e) the C++ side also checks the argument types.

    python bench/bridge.py [--rounds N] [--calls N]
"""

import argparse
import asyncio
import statistics
import sys
import time

import _bridge_probe as probe

# ---------------------------------------------------------------- the Python side


async def py_trivial():
    return None


async def py_trivial_value():
    return 1


async def py_await_it(aw):
    return await aw


def py_nothing(a, b, *, c=None, d=None):
    return None


async def py_echo_async(text, *, number):
    return (text, number)


# ---------------------------------------------------------------- loops, the same for both sides


def awaiting(f):
    async def run(n):
        start = time.perf_counter()
        for _ in range(n):
            await f()
        return time.perf_counter() - start

    return run


def awaiting_delegation(f):
    async def run(n):
        start = time.perf_counter()
        for _ in range(n):
            await f(py_trivial_value())
        return time.perf_counter() - start

    return run


def calling_with_keywords(f):
    async def run(n):
        start = time.perf_counter()
        for _ in range(n):
            f(1, 2, c=3, d=4)
        return time.perf_counter() - start

    return run


def awaiting_with_keywords(f):
    async def run(n):
        start = time.perf_counter()
        for _ in range(n):
            await f("t", number=1)
        return time.perf_counter() - start

    return run


FIGURES = [
    ("(a) await f(), returning None", awaiting(probe.trivial), awaiting(py_trivial)),
    ("(b) await f(), returning a value", awaiting(probe.trivial_value), awaiting(py_trivial_value)),
    ("(c) await g(coro), g awaits a Python coroutine", awaiting_delegation(probe.await_it),
     awaiting_delegation(py_await_it)),
    ("(d) f(1, 2, c=3, d=4), a plain function", calling_with_keywords(probe.nothing),
     calling_with_keywords(py_nothing)),
    ("(e) await f('t', number=1), keyword-only", awaiting_with_keywords(probe.echo_async),
     awaiting_with_keywords(py_echo_async)),
]


CHUNKS = 10  # alternations of the two sides within a round


async def measure(rounds, calls):
    """Per figure and side, the time of `calls` calls in each round. A round alternates the two
    sides in chunks (the side that starts alternates too), so that a change in machine load
    between them hits both alike."""
    times = {label: ([], []) for label, _, _ in FIGURES}
    for label, cpp, py in FIGURES:  # warm-up: caches, free lists, frame pools
        await cpp(calls // 10)
        await py(calls // 10)
    chunk = calls // CHUNKS
    for r in range(rounds):
        for label, cpp, py in FIGURES:
            cpp_time = py_time = 0.0
            for c in range(CHUNKS):
                if (r + c) % 2:
                    py_time += await py(chunk)
                    cpp_time += await cpp(chunk)
                else:
                    cpp_time += await cpp(chunk)
                    py_time += await py(chunk)
            times[label][0].append(cpp_time)
            times[label][1].append(py_time)
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=100_000)
    options = parser.parse_args()

    times = asyncio.run(measure(options.rounds, options.calls))
    print(f"Python {sys.version.split()[0]}; {options.calls} calls per side, median of {options.rounds} rounds")
    print(f"{'figure':50s} {'C++ ns':>8s} {'Python ns':>10s} {'ratio':>6s}")
    for label, (cpp_times, py_times) in times.items():
        calls = options.calls // CHUNKS * CHUNKS
        cpp_ns = statistics.median(cpp_times) * 1e9 / calls
        py_ns = statistics.median(py_times) * 1e9 / calls
        print(f"{label:50s} {cpp_ns:8.1f} {py_ns:10.1f} {cpp_ns / py_ns:6.2f}")


if __name__ == "__main__":
    main()
