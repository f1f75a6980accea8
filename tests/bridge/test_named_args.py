"""A function's parameters are declared once, in its definition, and its body reads them by name.

Every fault here is one the compiler refuses, so each case is a compilation: a name the body
reads that its Args do not hold, a body whose Args are not its definition's parameters, and a
definition that breaks Python's rules for a parameter list. The first case of each table is the
same source with nothing wrong, so a refusal is never the setup's own fault.
"""

import os
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pybind11
import pytest

SOURCES = Path(__file__).resolve().parents[2] / "src"

SOURCE = """
#include <bridge/bridge.hpp>
using bridge::arg;
using bridge::kwarg;
constexpr auto route_def = bridge::def("route", %(params)s);
pybind11::object body(%(args)s a) {
    return pybind11::reinterpret_borrow<pybind11::object>(a.get<"%(read)s">());
}
pybind11::object made(pybind11::module_ m) { return bridge::make_function(m, route_def, body); }
"""
GOOD = {"params": 'arg<"self">(), arg<"path">()', "args": "bridge::ArgsOf<route_def>", "read": "path"}


def compile_source(tmp_path, **changes):
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not compiler:
        pytest.skip("no C++ compiler")
    source = tmp_path / "body.cpp"
    source.write_text(SOURCE % (GOOD | changes))
    includes = [SOURCES, sysconfig.get_paths()["include"], pybind11.get_include()]
    command = [compiler, "-std=c++20", "-fsyntax-only", *(f"-I{path}" for path in includes), str(source)]
    return subprocess.run(command, capture_output=True, text=True)


@pytest.mark.parametrize(
    ("changes", "refusal"),
    [
        ({}, None),
        ({"read": "paht"}, "no parameter of this name in the body's Args"),
        # Args of their own, not the definition's
        ({"args": 'bridge::Args<"path", "self">'}, "the body's Args are not the parameters of its definition"),
        ({"args": 'bridge::Args<"self">', "read": "self"}, "the body's Args are not the parameters of its definition"),
        # Python's rules for a parameter list
        ({"params": 'kwarg<"self">(), arg<"path">()'}, "parameters out of Python order"),
        (
            {"params": 'arg<"self">().def_none(), arg<"path">()'},
            "a parameter without a default after one with a default",
        ),
        (
            {"params": 'arg<"self">(), arg<"path">(), bridge::star_args<"a">(), bridge::star_args<"b">()'},
            "a second *args or **kwargs",
        ),
        ({"params": 'arg<"self">(), arg<"path">(), arg<"self">()'}, "a parameter name appears twice"),
        (
            {"params": ", ".join(['arg<"self">()', 'arg<"path">()', *(f'arg<"p{i}">()' for i in range(63))])},
            "more parameters than a call's binding can mark",
        ),
    ],
    ids=[
        "agreeing",
        "unknown name",
        "reordered",
        "one short",
        "kinds out of order",
        "default before none",
        "two *args",
        "a name twice",
        "65 parameters",
    ],
)
def test_a_body_and_its_definition_that_disagree_do_not_compile(tmp_path, changes, refusal):
    result = compile_source(tmp_path, **changes)
    if refusal is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0
        assert refusal in result.stderr
