"""The bridge under threads: several threads, each with its own event loop, await C++ coroutines
at once, and the first uses of the bridge's types and names happen in many threads together."""

import asyncio
import subprocess
import sys
import textwrap
import time
import weakref

import pytest

import _bridge_probe as probe
from support.threads import in_threads

THREADS = 8


class Handover:
    """A result whose finaliser hands the interpreter to another thread, as the weakref
    clean-ups of ORM rows may."""

    def __init__(self, owner, n):
        self.owner, self.n = owner, n

    def __del__(self):
        time.sleep(0)


@pytest.fixture
def fast_switching():
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


def test_every_await_gets_its_own_result(fast_switching):
    wrong = []

    async def awaits(owner):
        for n in range(300):
            r = await probe.pass_back(Handover(owner, n))
            got = (r.owner, r.n)
            del r  # whatever else still holds the result finalises it
            if got != (owner, n):
                wrong.append(((owner, n), got))

    in_threads(lambda owner: asyncio.run(awaits(owner)), THREADS)
    assert wrong == []


def test_a_result_is_not_kept_alive_after_its_await():
    class Result:
        pass

    async def main():
        result = await probe.pass_back(Result())
        return weakref.ref(result)

    assert asyncio.run(main())() is None


# Run in a fresh interpreter, so that these are the module's very first coroutines, generators
# and names: a collection at every allocation, whose callback lets other threads run.
FIRST_USE = """
    import gc, sys, threading, time
    import _bridge_probe as probe

    def drive(aw):
        try:
            while True:
                aw.send(None)
        except StopIteration as e:
            return e.value

    def first_uses():
        barrier.wait()
        assert drive(probe.trivial_value()) == 1
        try:
            probe.pass_back(2).__next__()
        except StopIteration as e:
            assert e.value == 2
        assert drive(probe.await_it(probe.add_later(1, 2))) == 3
        c = probe.add_later(1, 2)
        c.send(None)
        try:
            c.throw(KeyError("k"))
        except KeyError:
            pass
        c = probe.add_later(1, 2)
        c.send(None)
        c.close()
        g = probe.Guard("x").items_for()
        drive(g.__anext__())
        drive(g.aclose())

    barrier = threading.Barrier(16)
    threads = [threading.Thread(target=first_uses) for _ in range(16)]
    sys.setswitchinterval(1e-6)
    gc.callbacks.append(lambda phase, info: time.sleep(0.0002))
    gc.set_threshold(1)
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("ok")
"""


def test_first_use_from_many_threads_at_once():
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(FIRST_USE)], capture_output=True, text=True, timeout=60
    )
    assert (done.returncode, done.stdout.strip(), done.stderr) == (0, "ok", "")
