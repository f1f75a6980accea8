"""The class scanner that the router loader asks for a package's instances."""

import importlib
import sys

import pytest

from tavrelin_core.tools import ClassScanner


class Marker:
    def __init__(self, label):
        self.label = label


PACKAGE = {
    "__init__.py": "from test_class_scanner import Marker\nroot = Marker('root')\n",
    "b.py": "from test_class_scanner import Marker\nlast = Marker('b')\n",
    "a/__init__.py": "",
    "a/deep.py": (
        "from test_class_scanner import Marker\nfrom {pkg} import root\n"
        "second = Marker('deep2')\nfirst = Marker('deep1')\nalias = first\nnot_one = 3\n"
    ),
}


@pytest.fixture
def package(tmp_path, monkeypatch):
    name = "scanned_pkg"

    def write(files):
        for relative, source in files.items():
            path = tmp_path / name / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(source.replace("{pkg}", name), encoding="utf-8")
        importlib.invalidate_caches()
        return name

    monkeypatch.syspath_prepend(str(tmp_path))
    yield write
    for module in [m for m in sys.modules if m.split(".")[0] == name]:
        del sys.modules[module]


def test_instances_in_module_order_each_once(package):
    name = package(PACKAGE)

    found = ClassScanner.find_classes_instances(package_name=name, base_class=Marker, predicate=None)

    assert [(key, value.label) for key, value in found.items()] == [
        (f"{name}.root", "root"),
        (f"{name}.a.deep.second", "deep2"),
        (f"{name}.a.deep.first", "deep1"),
        (f"{name}.b.last", "b"),
    ]
    only_deep = ClassScanner.find_classes_instances(name, Marker, lambda m: m.label.startswith("deep"))
    assert [m.label for m in only_deep.values()] == ["deep2", "deep1"]


def test_import_errors_reach_the_caller(package):
    name = package({**PACKAGE, "c.py": "raise RuntimeError('broken module')\n"})
    with pytest.raises(RuntimeError, match="broken module"):
        ClassScanner.find_classes_instances(package_name=name, base_class=Marker, predicate=None)
    with pytest.raises(ModuleNotFoundError):
        ClassScanner.find_classes_instances(package_name="no_such_package_x", base_class=Marker, predicate=None)


def test_a_plain_module_is_scanned_alone(package, tmp_path):
    package(PACKAGE)
    (tmp_path / "scanned_pkg_solo.py").write_text(
        "from test_class_scanner import Marker\nfrom scanned_pkg import root\nsolo = Marker('solo')\n",
        encoding="utf-8",
    )
    try:
        found = ClassScanner.find_classes_instances("scanned_pkg_solo", Marker, None)
    finally:
        sys.modules.pop("scanned_pkg_solo", None)
    assert [m.label for m in found.values()] == ["root", "solo"]
