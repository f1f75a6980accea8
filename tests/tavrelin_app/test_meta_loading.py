"""load_meta_config and its package scan, on real packages, with a recording database check."""

import asyncio
import importlib
import importlib.util
import types

import pytest

from tavrelin_app import meta as module
from tavrelin_app.meta import _find_meta_config, _scan_package_instances, load_meta_config
from tavrelin_core import MetaRegistryProfile

MEMORY = {"url": "sqlite+aiosqlite:///:memory:"}
DATABASES = {"databases": {"Main": MEMORY, "Other": MEMORY}}


def profile(name, engine="Main"):
    return f"{name} = MetaRegistryProfile(engine_name={engine!r}, schema_name='s', router_path='/p', router_tags='t')\n"


IMPORT = "from tavrelin_core import MetaRegistryProfile\n"

# Settings two sub-packages deep (one object bound twice, one bound again in a second settings
# module); the same kind of objects in files that never count.
SETTINGS = {
    "__init__.py": IMPORT + profile("in_init"),
    "settings.py": IMPORT + profile("in_settings"),
    "Meta_Config.py": IMPORT + profile("in_wrong_case"),
    "deep/inner/meta_config.py": IMPORT + profile("first") + "again = first\n" + profile("second", "Other"),
    "deep/other/meta_config.py": "from {pkg}.deep.inner.meta_config import second\n",
}


def disabled(name):
    return ("WARNING", f"router 禁用 name: {name} 如需启用，请设置 enabled: true ")


class RecordingCheck:
    """Stands in for the database check: records its calls, answers from a list of results."""

    def __init__(self, *results):
        self.calls = []
        self.results = list(results)

    async def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.results.pop(0)


@pytest.fixture
def check(monkeypatch):
    def install(*results):
        recording = RecordingCheck(*results)
        monkeypatch.setattr(module, "check_metadata_to_database", recording)
        return recording

    return install


def load():
    return asyncio.run(load_meta_config())


def test_module_loads_only_beside_its_checker():
    spec = importlib.util.spec_from_file_location("meta", module.__file__)
    with pytest.raises(ImportError) as failure:
        spec.loader.exec_module(importlib.util.module_from_spec(spec))
    assert "attempted relative import with no known parent package" in str(failure.value.__cause__ or failure.value)


def test_settings_modules_are_found_at_any_depth_and_only_there(make_package, routers, log_lines):
    routers([], **DATABASES)
    name = make_package(SETTINGS)

    found = _scan_package_instances(name, target_class=MetaRegistryProfile)

    inner = importlib.import_module(f"{name}.deep.inner.meta_config")
    assert found == [inner.first, inner.first, inner.second, inner.second]
    assert [s.EngineName for s in found] == ["Main", "Main", "Other", "Other"]
    assert log_lines() == []


@pytest.mark.parametrize(
    ("package_name", "target_class", "message"),
    [
        (b"x", MetaRegistryProfile, "argument 'package_name' must be str, not bytes"),
        ("x", 5, "argument 'target_class' must be a class, not int"),
    ],
)
def test_scan_arguments_are_checked_exactly(routers, package_name, target_class, message):
    routers([], **DATABASES)
    with pytest.raises(TypeError, match=r"_scan_package_instances\(\) " + message):
        _scan_package_instances(package_name, target_class)


def test_scan_stops_at_the_first_module_that_fails(make_package, routers, log_lines):
    routers([], **DATABASES)
    name = make_package(
        {
            "first/meta_config.py": IMPORT + profile("early"),
            "second.py": "raise RuntimeError('boom')\n",
            "third/meta_config.py": IMPORT + profile("late"),
        }
    )

    found = _scan_package_instances(package_name=name, target_class=MetaRegistryProfile)

    assert found == [importlib.import_module(f"{name}.first.meta_config").early]
    assert log_lines() == [("ERROR", f"无法导入包 {name}: boom")]


def test_load_checks_each_setting_binding_and_keeps_what_the_check_returns(make_package, routers, check, log_lines):
    routers(
        [
            {"name": "a", "check_database": True},
            {"name": "bb"},
            {"name": "ccc", "enabled": False, "check_database": True},
            {"name": "tavrelin_core", "enabled": False},
        ],
        **DATABASES,
    )
    make_package(SETTINGS, name="a")
    kept = [object() for _ in range(4)]
    recording = check((kept[0], "ok"), (kept[1], ""), (kept[2], "2 tables"), (kept[3], None))

    assert load() is None

    inner = importlib.import_module("a.deep.inner.meta_config")
    first_metadata = recording.calls[0][0][0]
    second_metadata = recording.calls[2][0][0]
    assert recording.calls == [
        ((first_metadata, "Main"), {}),
        ((kept[0], "Main"), {}),  # the second binding gets what the first check returned
        ((second_metadata, "Other"), {}),
        ((kept[2], "Other"), {}),
    ]
    assert inner.first.Registry.metadata is kept[1] and inner.second.Registry.metadata is kept[3]
    assert log_lines() == [
        ("DEBUG", "a - Main - ok"),
        ("DEBUG", "a - Main"),
        ("DEBUG", "a - Other - 2 tables"),
        ("DEBUG", "a - Other"),
        ("DEBUG", "bb - 跳过数据库检查"),
        disabled("ccc"),
    ]


def test_entries_without_settings_failures_and_the_special_packages(make_package, routers, check, log_lines):
    empty = make_package({"api.py": "x = 1\n"})
    broken = make_package({"a/meta_config.py": IMPORT + profile("kept"), "b.py": "import no_such_module_here\n"})
    entries = routers(
        [
            {"name": "tavrelin_core", "check_database": True},  # counts for the width, never scanned
            {"name": "tavrelin_auth", "prefix": "/auth"},
            {"name": "tavrelin_auth", "prefix": "/keep", "enabled": False},
            {"name": "no_such_pkg_9", "check_database": True},
            {"name": empty, "check_database": True},
            {"name": broken, "check_database": True},
            {"name": broken, "check_database": True},  # listed twice: scanned twice
        ],
        **DATABASES,
    )
    recording = check(("m1", ""), ("m2", "again"))

    load()

    assert [entry.prefix for entry in entries[1:3]] == ["", "/keep"]
    assert len(recording.calls) == 2
    assert log_lines() == [
        ("DEBUG", "tavrelin_auth - 跳过数据库检查"),
        disabled("tavrelin_auth"),
        ("ERROR", "无法导入包 no_such_pkg_9: No module named 'no_such_pkg_9'"),
        ("DEBUG", "no_such_pkg_9 - 跳过，无需检查"),
        ("DEBUG", f"{empty.ljust(13)} - 跳过，无需检查"),
        ("ERROR", f"无法导入包 {broken}: No module named 'no_such_module_here'"),
        ("DEBUG", f"{broken.ljust(13)} - Main"),
        ("ERROR", f"无法导入包 {broken}: No module named 'no_such_module_here'"),
        ("DEBUG", f"{broken.ljust(13)} - Main - again"),
    ]


def test_without_entries_to_check_every_enabled_entry_is_skipped(routers, check, log_lines):
    routers([{"name": "crm"}, {"name": "tavrelin_core"}, {"name": "old", "enabled": False}], **DATABASES)
    recording = check()

    load()

    assert recording.calls == []
    assert log_lines() == [("DEBUG", "crm - 跳过数据库检查"), disabled("old")]


@pytest.mark.parametrize(
    ("result", "error", "message"),
    [
        (("m", "x", "y"), ValueError, r"too many values to unpack \(expected 2\)"),
        (("m",), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
        (5, TypeError, "cannot unpack non-iterable int object"),
    ],
)
def test_a_check_result_that_is_no_pair_fails_and_leaves_the_setting_alone(
    make_package, routers, check, log_lines, result, error, message
):
    name = make_package({"meta_config.py": IMPORT + profile("one") + profile("two")})
    routers([{"name": name, "check_database": True}], **DATABASES)
    check(("new", ""), result)

    with pytest.raises(error, match=message):
        load()

    settings = importlib.import_module(f"{name}.meta_config")
    assert settings.one.Registry.metadata == "new"
    assert settings.two.Registry.metadata is not None and settings.two.Registry.metadata != "new"
    assert log_lines() == [("DEBUG", f"{name} - Main")]


@pytest.mark.parametrize(
    ("name", "message"),
    [
        (5, "object of type 'int' has no len()"),
        (["pkg"], r"_scan_package_instances\(\) argument 'package_name' must be str, not list"),
    ],
)
def test_a_name_that_is_no_text_fails_the_load(routers, check, name, message):
    routers([{"name": name, "check_database": True}], **DATABASES)
    check()
    with pytest.raises(TypeError, match=message):
        load()


class Settings:
    pass


class Collector:
    """Anything with an append method will do as the result."""

    def __init__(self):
        self.items = []

    def append(self, item):
        self.items.append(item)


class Fileless:
    """A module-like object that must never be asked for its file."""

    def __init__(self):
        self.value = 1

    @property
    def __file__(self):
        raise AssertionError("asked for __file__")


@pytest.mark.parametrize(
    ("file", "collected"),
    [
        ("/srv/app/pkg/meta_config.py", True),
        ("meta_config.py", True),  # no "/": compared whole
        ("/srv/app/pkg/meta_config.pyc", False),
        ("/srv/app/pkg/meta_config.cpython-313-x86_64-linux-gnu.so", False),
        ("/srv/app/pkg/settings.py", False),
        ("/srv/app/meta_config.py/__init__.py", False),
    ],
)
def test_find_meta_config_takes_instances_from_settings_files_only(file, collected):
    one, other = Settings(), Settings()
    module_ = types.ModuleType("m")
    module_.__file__ = file
    module_.one, module_.alias, module_.other, module_.text = one, one, other, "x"
    result = Collector()

    assert _find_meta_config(result, module_, Settings) is None

    assert result.items == ([one, one, other] if collected else [])
    _find_meta_config(result, Fileless(), Settings)  # no instance: no question about the file


def test_scan_reads_the_walk_then_its_path_then_the_package_name(monkeypatch, routers):
    routers([], **DATABASES)
    reads = []

    class Package(types.ModuleType):
        @property
        def __path__(self):
            reads.append("__path__")
            return ["/nowhere"]

        @property
        def __name__(self):
            reads.append("__name__")
            return "pkg"

    class Walk:
        def __getattr__(self, name):
            reads.append(name)
            return lambda **keywords: reads.append(keywords) or iter(())

    monkeypatch.setattr(module, "importlib", types.SimpleNamespace(import_module=lambda name: Package(name)))
    monkeypatch.setattr(module, "pkgutil", Walk())

    assert _scan_package_instances("pkg", MetaRegistryProfile) == []
    assert reads == ["walk_packages", "__path__", "__name__", {"path": ["/nowhere"], "prefix": "pkg."}]
