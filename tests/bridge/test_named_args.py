"""A body reads its arguments by name, and a name it does not declare never reaches a call.

The names a body reads are checked against its own `Args<...>` by the compiler, so that case
is a compilation here; that those Args are the function's parameter list is checked when the
function is made (tests/bridge/test_functions.py).
"""

import os
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pybind11
import pytest

SOURCES = Path(__file__).resolve().parents[2] / "src"

BODY = """
#include <bridge/bridge.hpp>
pybind11::object body(bridge::Args<"self", "path"> a) {
    return pybind11::reinterpret_borrow<pybind11::object>(a.get<"%s">());
}
"""


def compile_body(tmp_path, name):
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not compiler:
        pytest.skip("no C++ compiler")
    source = tmp_path / "body.cpp"
    source.write_text(BODY % name)
    includes = [SOURCES, sysconfig.get_paths()["include"], pybind11.get_include()]
    command = [compiler, "-std=c++20", "-fsyntax-only", *(f"-I{path}" for path in includes), str(source)]
    return subprocess.run(command, capture_output=True, text=True)


@pytest.mark.parametrize("name", ["path", "paht"])
def test_a_name_outside_the_body_args_does_not_compile(tmp_path, name):
    result = compile_body(tmp_path, name)
    if name == "path":  # the same body with a declared name: the setup itself compiles
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0
        assert "no parameter of this name in the body's Args" in result.stderr
