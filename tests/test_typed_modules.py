"""What type checkers and IDEs see of the extension modules.

Every module ships a stub beside it and a py.typed marker in its package, and has a module
docstring. mypy's stubtest holds each stub to the module's run-time signatures (parameter
names, kinds and defaults, sync or async, members); the class bases, and the run-time
signatures behind the stubs' method aliases, are compared here, so the stubs cannot drift from
the modules. mypy --strict passes over the example host and a sample of
the public use (tests/typecheck) and reports a wrong call.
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

WRONG_CALLS = '''
from sqlmodel import SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

from tavrelin_core import ServiceError
from tavrelin_core.services.record_crud import RecordCrud


async def read(db: AsyncSession, model: type[SQLModel]) -> None:
    await RecordCrud.read(db, "7", model_class=model)


error = ServiceError("the message is keyword-only")
'''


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


def test_mypy_strict_passes_over_the_host_and_the_public_use():
    result = mypy("examples/host", "tests/typecheck", cwd=REPO)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_strict_reports_wrong_calls(tmp_path):
    (tmp_path / "wrong.py").write_text(WRONG_CALLS, encoding="utf-8")
    result = mypy("wrong.py", cwd=tmp_path)
    errors = [line for line in result.stdout.splitlines() if ": error: " in line]
    assert errors == [
        (
            'wrong.py:10: error: No overload variant of "read" of "RecordCrud" matches argument types '
            '"AsyncSession", "str", "type[SQLModel]"  [call-overload]'
        ),
        'wrong.py:13: error: Too many positional arguments for "ServiceError"  [call-arg]',
    ]
