"""The wheel as a user gets it: built from the checkout, installed into a fresh environment
outside it, and used from there (installed_use.py): the generator with the shipped templates
and a guarded route.

Building reuses the CMake tree in build/, so only what changed is compiled. The environment's
dependencies come from a wheelhouse kept in build/wheelhouse, filled through pip (and its
cache) the first time; later runs install without the network.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

pytestmark = pytest.mark.wheel

REPO = Path(__file__).resolve().parents[2]
WHEELHOUSE = REPO / "build" / "wheelhouse"
SCRIPT = Path(__file__).with_name("installed_use.py")
TEMPLATES = ["model_config.txt", "package_init.txt", "table_entity.txt", "table_vue.txt", "view_entity.txt",
             "view_vue.txt"]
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
    # the test-only modules stay out, as in a wheel built for release
    pip("wheel", REPO, "--no-build-isolation", "--no-deps", "-q", "-w", dist,
        "--config-settings=cmake.define.TAVRELIN_TEST_MODULES=OFF")
    [built] = dist.glob("tavrelin-*.whl")
    return built


def test_wheel_holds_the_templates_the_stubs_and_the_typed_markers(wheel):
    names = set(zipfile.ZipFile(wheel).namelist())
    assert {f"tavrelin_meta/templates/{name}" for name in TEMPLATES} <= names
    assert set(STUBS) <= names
    assert {"tavrelin_auth/engine/access_model.py", "tavrelin_auth/engine/model.conf"} <= names  # the sample model
    assert {f"{package}/py.typed" for package in ("tavrelin_core", "tavrelin_auth", "tavrelin_generic",
                                                  "tavrelin_meta", "tavrelin_app")} <= names
    assert not [name for name in names if "bridge_probe" in name]


def test_installed_wheel_generates_and_guards_outside_the_checkout(wheel, tmp_path):
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", "--without-pip", venv)
    python = venv / "bin" / "python"
    install = ["--python", python, "install", "-q", "--no-index", "--find-links", WHEELHOUSE, wheel]
    if subprocess.run([sys.executable, "-m", "pip", *install], capture_output=True).returncode:
        pip("download", "-q", "-d", WHEELHOUSE, wheel)  # first run: the pinned dependencies
        pip(*install)

    root = tmp_path / "host" / "project"
    root.mkdir(parents=True)
    config = tmp_path / "app.toml"
    config.write_text(
        "[auth]\nrebuild_auth_rule = false\n[auth.tenant]\nenabled = false\n"
        f'[databases.Default]\nurl = "sqlite+aiosqlite:///{tmp_path / "meta.db"}"\n',
        encoding="utf-8",
    )
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("PYTHON", "TAVRELIN_", "VIRTUAL_ENV"))}
    env.update(TAVRELIN_ROOT=str(root), TAVRELIN_CONFIG=str(config))
    report = json.loads(run(python, "-I", SCRIPT, cwd=tmp_path, env=env).stdout)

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
