"""Cost of the C++ side of the bridge against the same code in Python and compiled by Cython.

The Python twins below are also compiled with Cython when the benchmark runs (into a temporary
folder, with the compiler directives of CYTHON_DIRECTIVES), so that each figure compares the
bridge with the interpreter and with a native peer. Each figure times 100k calls on each side
in one process, in rounds that interleave the three sides, and prints the median time per call
of each side and the ratios bridge/Python and bridge/Cython (below 1.0 the bridge is cheaper).
Target: bridge/Cython <= 1.0 for every figure. In (e) the bridge also checks the argument types.

    python bench/bridge.py [--rounds N] [--calls N]

Cython and setuptools come with the `bench` extra, which `make bench` installs
(by hand: pip install --no-build-isolation '.[bench]').
"""

import argparse
import asyncio
import importlib.util
import inspect
import io
import statistics
import sys
import tempfile
import textwrap
import time
from contextlib import redirect_stderr, redirect_stdout
from pathlib import Path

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


TWINS = [py_trivial, py_trivial_value, py_await_it, py_nothing, py_echo_async]

# ---------------------------------------------------------------- the Cython side

# Written out in full, since the ratio depends on them: binding=True makes cyfunctions, which
# carry a signature and __code__ as the bridge's functions do and are called through vectorcall;
# the rest are Cython's defaults, named so that a change of default cannot move the figures.
CYTHON_DIRECTIVES = {
    "language_level": 3,
    "binding": True,
    "embedsignature": False,
    "always_allow_keywords": False,
    "annotation_typing": True,
    "iterable_coroutine": False,
    "profile": False,
    "linetrace": False,
    "boundscheck": True,
    "wraparound": True,
    "initializedcheck": True,
    "nonecheck": False,
    "infer_types": None,
}


def compile_twins():
    """The twins compiled by Cython, as a module built in a temporary folder."""
    try:
        from Cython.Build import cythonize
        from setuptools import Distribution, Extension
        from setuptools.command.build_ext import build_ext
    except ImportError:
        sys.exit(
            "bench/bridge.py compares with Cython, which comes with the bench extra: run `make bench`, "
            "or pip install --no-build-isolation '.[bench]'"
        )
    name = "_bridge_bench_twins"
    with tempfile.TemporaryDirectory() as folder:
        source = Path(folder, name + ".pyx")
        source.write_text("\n\n".join(textwrap.dedent(inspect.getsource(f)) for f in TWINS))
        log = io.StringIO()
        with redirect_stdout(log), redirect_stderr(log):
            try:
                extensions = cythonize(
                    [Extension(name, [str(source)])],
                    compiler_directives=CYTHON_DIRECTIVES,
                    build_dir=folder,
                    quiet=True,
                )
                command = build_ext(Distribution({"ext_modules": extensions}))
                command.build_lib = command.build_temp = folder
                command.ensure_finalized()
                command.run()
            except (Exception, SystemExit):
                sys.stderr.write(log.getvalue())
                raise
        spec = importlib.util.spec_from_file_location(name, command.get_ext_fullpath(name))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)  # loaded, the shared object may go with its folder
    return module


# ---------------------------------------------------------------- loops, the same for every side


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


VALUED_AWAIT = (
    "not a target: a valued await pays for one StopIteration, the interpreter's only way out of a "
    "non-generator on 3.12 and 3.13"
)

# label, loop, bridge function, twin's name, what bridge/Python says
FIGURES = [
    ("(a) await f(), returning None", awaiting, probe.trivial, "py_trivial", ""),
    ("(b) await f(), returning a value", awaiting, probe.trivial_value, "py_trivial_value", VALUED_AWAIT),
    ("(c) await g(coro), g awaits a Python coroutine", awaiting_delegation, probe.await_it, "py_await_it", ""),
    ("(d) f(1, 2, c=3, d=4), a plain function", calling_with_keywords, probe.nothing, "py_nothing", ""),
    ("(e) await f('t', number=1), keyword-only", awaiting_with_keywords, probe.echo_async, "py_echo_async", ""),
]
SIDES = ("bridge", "Python", "Cython")
TARGET = 1.0  # bridge/Cython, every figure

CHUNKS = 12  # alternations of the sides within a round


async def measure(runs, rounds, calls):
    """Per figure and side, the time of `calls` calls in each round. A round takes the sides in
    chunks, in an order that rotates from chunk to chunk, so that a change in machine load
    hits all of them alike."""
    times = {label: {side: [] for side in SIDES} for label in runs}
    for label, by_side in runs.items():  # warm-up: caches, free lists, frame pools
        for run in by_side.values():
            await run(calls // 10)
    chunk = calls // CHUNKS
    for r in range(rounds):
        for label, by_side in runs.items():
            spent = dict.fromkeys(SIDES, 0.0)
            for c in range(CHUNKS):
                turn = (r + c) % len(SIDES)
                for side in SIDES[turn:] + SIDES[:turn]:
                    spent[side] += await by_side[side](chunk)
            for side in SIDES:
                times[label][side].append(spent[side])
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=120_000)
    options = parser.parse_args()

    twins = compile_twins()
    import Cython  # present once the twins are built

    runs = {}
    for label, loop, bridge_function, twin, _ in FIGURES:
        runs[label] = {
            "bridge": loop(bridge_function),
            "Python": loop(globals()[twin]),
            "Cython": loop(getattr(twins, twin)),
        }
    times = asyncio.run(measure(runs, options.rounds, options.calls))

    calls = options.calls // CHUNKS * CHUNKS
    print(
        f"Python {sys.version.split()[0]}, Cython {Cython.__version__}; {calls} calls per side, "
        f"median of {options.rounds} rounds"
    )
    print("Cython directives: " + ", ".join(f"{k}={v}" for k, v in CYTHON_DIRECTIVES.items()))
    print(f"{'figure':48s} {'bridge ns':>9s} {'Python ns':>9s} {'Cython ns':>9s} {'/Python':>8s} {'/Cython':>8s}")
    for label, _, _, _, python_note in FIGURES:
        ns = {side: statistics.median(times[label][side]) * 1e9 / calls for side in SIDES}
        versus_python, versus_cython = ns["bridge"] / ns["Python"], ns["bridge"] / ns["Cython"]
        verdict = "reached" if versus_cython <= TARGET else "MISSED"
        print(
            f"{label:48s} {ns['bridge']:9.1f} {ns['Python']:9.1f} {ns['Cython']:9.1f} {versus_python:8.2f} "
            f"{versus_cython:8.2f}  vs Cython (target <= {TARGET}) {verdict}"
        )
        if python_note:
            print(f"{'':48s} bridge/Python {python_note}")


if __name__ == "__main__":
    main()
