"""Traceback entries of C++ bodies: an error that leaves a body names the function, its C++
source file and the line that defines it; a call refused before the body runs adds none."""

import asyncio
import traceback
from pathlib import Path

import pytest

import _bridge_probe as probe

REPO = Path(__file__).resolve().parents[2]
PROBE_SOURCE = "tests/bridge/probe/bridge_probe.cpp"


class Boom(probe.Guard):
    def __init__(self, value):
        raise ValueError(f"boom {value}")


async def athrow_into_counter():
    generator = probe.counter(2, [])
    await generator.__anext__()
    await generator.athrow(ValueError("thrown"))


def library_entries(error):
    return [entry for entry in traceback.extract_tb(error.__traceback__) if entry.filename.endswith(".cpp")]


@pytest.mark.parametrize(
    ("call", "error_type", "message", "names"),
    [
        (lambda: asyncio.run(probe.raise_kind("python")), LookupError, "from python", ["raise_kind"]),
        # a definition that takes another's parameters under its own name
        (lambda: asyncio.run(probe.raise_kind_again("python")), LookupError, "from python", ["raise_kind_again"]),
        (lambda: asyncio.run(athrow_into_counter()), ValueError, "thrown", ["counter"]),
        # a plain body, and the Python code it called below it
        (lambda: Boom.create(1), ValueError, "boom 1", ["Guard.create"]),
        # refused calls: the body never ran
        (lambda: probe.echo(1, items=[]), TypeError, None, []),
        (lambda: probe.echo_async(text="a"), TypeError, None, []),
    ],
    ids=["coroutine", "named copy", "async generator", "function", "refused call", "refused coroutine call"],
)
def test_an_error_that_leaves_a_body_names_the_body(call, error_type, message, names):
    with pytest.raises(error_type) as caught:
        call()
    if message is not None:
        assert str(caught.value) == message
    entries = library_entries(caught.value)
    assert [(entry.filename, entry.name) for entry in entries] == [(PROBE_SOURCE, name) for name in names]
    source = (REPO / PROBE_SOURCE).read_text(encoding="utf-8").splitlines()
    for entry in entries:
        assert f'"{entry.name.split(".")[-1]}"' in source[entry.lineno - 1]
    if names == ["Guard.create"]:
        assert traceback.extract_tb(caught.value.__traceback__)[-1].name == "__init__"
