"""What type checkers and IDEs see of the extension modules.

Every module ships a stub beside it and a py.typed marker in its package, and has a module
docstring. mypy's stubtest holds each stub to the module's run-time signatures (parameter
names, kinds and defaults, sync or async, members); the class bases, and the run-time
signatures behind the stubs' method aliases, are compared here, so the stubs cannot drift from
the modules. mypy --strict (with the package's plugin, tavrelin_core.mypy_plugin, for table models
declared on a settings object) passes over the example host, the README's minimal app and a
sample of the public use (tests/typecheck) and reports each call of a sample of wrong ones.
"""

from __future__ import annotations

import ast
import importlib
import inspect
import subprocess
import sys
from pathlib import Path

import pytest

from support.modules import extension_modules

REPO = Path(__file__).resolve().parents[1]
CACHE = REPO / "build" / "mypy-cache"

MODULES = extension_modules()


def mypy(*arguments: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(CACHE), *arguments],
        cwd=cwd,
        capture_output=True,
        text=True,
    )


def test_stubs_agree_with_the_run_time_signatures(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", *MODULES],
        cwd=tmp_path,  # the installed modules and their stubs, not the checkout's
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("name", MODULES)
def test_module_has_a_docstring_a_stub_with_its_class_bases_and_a_typed_package(name):
    module = importlib.import_module(name)
    assert module.__doc__ and module.__doc__.strip()
    stub = Path(module.__file__).parent / (name.rsplit(".", 1)[1] + ".pyi")
    package = importlib.import_module(name.split(".")[0])
    assert (Path(package.__file__).parent / "py.typed").is_file()
    classes = [node for node in ast.parse(stub.read_text(encoding="utf-8")).body if isinstance(node, ast.ClassDef)]
    for node in classes:
        runtime = getattr(module, node.name)
        stub_bases = [ast.unparse(base).rsplit(".", 1)[-1] for base in node.bases] or ["object"]
        assert stub_bases == [base.__name__ for base in runtime.__bases__], node.name
        # a member the stub declares as another one's alias must share its run-time signature
        for alias in [item for item in node.body if isinstance(item, ast.Assign) and isinstance(item.value, ast.Name)]:
            [target] = alias.targets
            assert inspect.signature(getattr(runtime, target.id)) == inspect.signature(
                getattr(runtime, alias.value.id)
            ), f"{node.name}.{target.id}"


def test_mypy_strict_passes_over_the_example_apps_and_the_public_use():
    result = mypy("examples/host", "examples/minimal_app", "tests/typecheck/public_use.py", cwd=REPO)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_strict_reports_wrong_calls():
    result = mypy("tests/typecheck/wrong_calls.py", cwd=REPO)
    errors = [line.split(":", 1)[1] for line in result.stdout.splitlines() if ": error: " in line]
    assert errors == [
        (
            '15: error: No overload variant of "read" of "RecordCrud" matches argument types '
            '"AsyncSession", "str", "type[SQLModel]"  [call-overload]'
        ),
        '18: error: Too many positional arguments for "ServiceError"  [call-arg]',
        '21: error: Unexpected keyword argument "prefx" for "GuardedApi"; did you mean "prefix"?  [call-arg]',
        (
            '22: error: Unexpected keyword argument "respons_model" for "get" of "GuardedApi"; '
            'did you mean "response_model"?  [call-arg]'
        ),
        '23: error: Unexpected keyword argument "methods" for "post" of "GuardedApi"  [call-arg]',
        (
            '24: error: Unexpected keyword argument "summray" for "api_route" of "GuardedApi"; '
            'did you mean "summary"?  [call-arg]'
        ),
        '35: error: Unexpected keyword argument "lable" for "Shelf"; did you mean "label"?  [call-arg]',
    ]
