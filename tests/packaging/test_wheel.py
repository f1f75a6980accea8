"""The wheel as a user gets it: built from the checkout the README's way, installed into a fresh
environment outside it, and used from there: the generator with the shipped templates and a
guarded route (installed_use.py), and the README's minimal app (minimal_app_use.py).

Building reuses the CMake tree in build/, so only what changed is compiled. The environment's
dependencies are the versions constraints.txt pins, from a wheelhouse kept in build/wheelhouse,
filled through pip (and its cache) the first time; later runs install without the network.
`make check-latest` runs these tests with the newest versions the wheel's ranges allow instead,
from the package index (TAVRELIN_WHEEL_DEPENDENCIES=newest).
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.version import Version

pytestmark = pytest.mark.wheel

REPO = Path(__file__).resolve().parents[2]
CONSTRAINTS = REPO / "constraints.txt"
WHEELHOUSE = REPO / "build" / "wheelhouse"
SCRIPT = Path(__file__).with_name("installed_use.py")
APP_SCRIPT = Path(__file__).with_name("minimal_app_use.py")
MINIMAL_APP = REPO / "examples" / "minimal_app"
NEWEST = os.environ.get("TAVRELIN_WHEEL_DEPENDENCIES") == "newest"
TEMPLATES = [
    "model_config.txt",
    "package_init.txt",
    "table_entity.txt",
    "table_vue.txt",
    "view_entity.txt",
    "view_vue.txt",
]
STUBS = [
    "tavrelin_core/exception/fault_types.pyi",
    "tavrelin_core/tools/caller_identity.pyi",
    "tavrelin_core/meta/registry_profile.pyi",
    "tavrelin_core/services/record_crud.pyi",
    "tavrelin_generic/services/model_listing.pyi",
    "tavrelin_auth/engine/policy_keeper.pyi",
    "tavrelin_auth/auth/guarded_api.pyi",
    "tavrelin_app/router.pyi",
    "tavrelin_app/meta.pyi",
    "tavrelin_meta/tools/scaffold_writer.pyi",
    "tavrelin_meta/tools/choice_lookup.pyi",
]


def run(*command: str | Path, **options: object) -> subprocess.CompletedProcess[str]:
    result = subprocess.run([str(part) for part in command], capture_output=True, text=True, **options)
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def pip(*arguments: str | Path) -> subprocess.CompletedProcess[str]:
    return run(sys.executable, "-m", "pip", "--disable-pip-version-check", *arguments)


@pytest.fixture(scope="module")
def wheel(tmp_path_factory) -> Path:
    dist = tmp_path_factory.mktemp("dist")
    # built the README's way, in the build tree that `make build` configured with the test modules
    pip("wheel", REPO, "--no-build-isolation", "--no-deps", "-q", "-w", dist)
    [built] = dist.glob("tavrelin-*.whl")
    return built


def test_wheel_holds_the_modules_templates_stubs_and_typed_markers_and_no_test_module(wheel):
    names = set(zipfile.ZipFile(wheel).namelist())
    assert {f"tavrelin_meta/templates/{name}" for name in TEMPLATES} <= names
    assert set(STUBS) <= names and "tavrelin_core/mypy_plugin.py" in names
    assert {"tavrelin_auth/engine/access_model.py", "tavrelin_auth/engine/model.conf"} <= names  # the sample model
    assert {
        f"{package}/py.typed"
        for package in ("tavrelin_core", "tavrelin_auth", "tavrelin_generic", "tavrelin_meta", "tavrelin_app")
    } <= names
    # the extension modules are exactly the library's own: one beside each stub, nothing else
    modules = {name.split(".", 1)[0] for name in names if name.endswith(".so")}
    assert modules == {stub.removesuffix(".pyi") for stub in STUBS}


def pinned_versions() -> dict[str, Version]:
    pins = {}
    for line in CONSTRAINTS.read_text(encoding="utf-8").splitlines():
        if line.strip() and not line.startswith("#"):
            requirement = Requirement(line)
            [pin] = requirement.specifier
            assert pin.operator == "==", line
            pins[requirement.name.lower()] = Version(pin.version)
    return pins


def test_wheel_declares_ranges_that_start_at_the_tested_versions(wheel):
    with zipfile.ZipFile(wheel) as archive:
        [metadata] = [name for name in archive.namelist() if name.endswith(".dist-info/METADATA")]
        lines = archive.read(metadata).decode().splitlines()
    requirements = [Requirement(line.split(":", 1)[1]) for line in lines if line.startswith("Requires-Dist:")]
    pins = pinned_versions()
    assert requirements
    for requirement in requirements:
        tested = pins[requirement.name.lower()]
        bounds = {spec.operator: Version(spec.version) for spec in requirement.specifier}
        if requirement.name == "pycasbin":  # the policy index knows how 2.8 changes its rule lists
            assert bounds == {"~=": tested} and len(tested.release) == 3, requirement
            continue
        # the framework's minor releases break callers; anything else's major releases
        minor_bound = requirement.name in ("fastapi", "starlette")
        below = Version(f"{tested.major}.{tested.minor + 1}") if minor_bound else Version(f"{tested.major + 1}")
        assert bounds == {">=": tested, "<": below}, requirement


@pytest.fixture(scope="module")
def venv(wheel, tmp_path_factory) -> Path:
    """A fresh environment holding the wheel and its dependencies alone."""
    venv = tmp_path_factory.mktemp("venv")
    run(sys.executable, "-m", "venv", "--without-pip", venv)
    python = venv / "bin" / "python"
    if NEWEST:
        pip("--python", python, "install", "-q", wheel)
        print(pip("--python", python, "list", "--format=freeze").stdout)  # the versions tried
        return venv
    install = ["--python", python, "install", "-q", "-c", CONSTRAINTS, "--no-index", "--find-links", WHEELHOUSE, wheel]
    if subprocess.run([sys.executable, "-m", "pip", *install], capture_output=True).returncode:
        pip("download", "-q", "-c", CONSTRAINTS, "-d", WHEELHOUSE, wheel)  # first run: the pinned dependencies
        pip(*install)
    return venv


def user_env(**settings: str) -> dict[str, str]:
    """This process's environment without what would point into the checkout or its venv."""
    env = {
        key: value for key, value in os.environ.items() if not key.startswith(("PYTHON", "TAVRELIN_", "VIRTUAL_ENV"))
    }
    env.update(settings)
    return env


def test_installed_wheel_generates_and_guards_outside_the_checkout(venv, tmp_path):
    root = tmp_path / "host" / "project"
    root.mkdir(parents=True)
    config = tmp_path / "app.toml"
    config.write_text(
        "[auth]\nrebuild_auth_rule = false\n[auth.tenant]\nenabled = false\n"
        f'[databases.Default]\nurl = "sqlite+aiosqlite:///{tmp_path / "meta.db"}"\n',
        encoding="utf-8",
    )
    env = user_env(TAVRELIN_ROOT=str(root), TAVRELIN_CONFIG=str(config))
    report = json.loads(run(venv / "bin" / "python", "-I", SCRIPT, cwd=tmp_path, env=env).stdout)

    assert Path(report["library"]).is_relative_to(venv) and not report["checkout_on_path"]
    assert report["written"] == [
        "backend/shop/__init__.py",
        "backend/shop/generate/__init__.py",
        "backend/shop/generate/entity_table/__init__.py",
        "backend/shop/generate/entity_table/item.py",
        "backend/shop/generate/entity_view/__init__.py",
        "backend/shop/generate/entity_view/item_view.py",
        "backend/shop/meta_config.py",
        "frontend/shop/generate/table/item.vue",
        "frontend/shop/generate/view/item_view.vue",
    ]
    assert report["allowed"] == [200, {"item": 7}]
    assert report["refused"] == [403, {"message": "无权访问: 没有 items 的 write 权限"}]


def test_readme_minimal_app_runs_from_the_installed_wheel(venv, tmp_path):
    # a project as the README lays it out; its configuration is found from the current folder
    project = tmp_path / "project"
    (project / "config" / "casbin").mkdir(parents=True)
    shutil.copy(MINIMAL_APP / "main.py", project)
    shutil.copy(MINIMAL_APP / "config" / "app.toml", project / "config")
    # the access model: the sample that ships in the package, copied into place as the README says
    sample = run(
        venv / "bin" / "python",
        "-I",
        "-c",
        "import importlib.resources as r; "
        "print(r.files('tavrelin_auth.engine').joinpath('model.conf').read_text(), end='')",
    )
    (project / "config" / "casbin" / "model.conf").write_text(sample.stdout, encoding="utf-8")
    result = run(venv / "bin" / "python", "-I", APP_SCRIPT, cwd=project, env=user_env())

    not_logged_in = [401, {"code": 401, "message": "非法访问，未登录或授权过期", "errors": None}]
    assert json.loads(result.stdout) == {
        "no token": not_logged_in,
        "unknown token": not_logged_in,
        "librarian": [200, {"id": 1, "title": "Dune"}],
        "anyone reads": [200, {"id": 1, "title": "Dune"}],
        "missing": [
            404,
            {
                "code": 404,
                "message": "要读取的数据不存在「Book」,请确认 primary_id 真实存在",
                "errors": {"model_class": "Book", "primary_field": "id", "primary_id": 2},
            },
        ],
        "after a restart": [200, {"id": 2, "title": "Emma"}],
    }
    assert result.stderr == ""
