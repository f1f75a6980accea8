// tavrelin_app.meta: loads the metadata settings of the enabled packages at start-up.
//
// load_meta_config walks AppConfig.routers; for every enabled entry that asks for a database
// check it imports the package and all its sub-modules, collects the MetaRegistryProfile
// objects bound in its "meta_config.py" modules and has checker.check_metadata_to_database
// compare each setting's table metadata with its database, one setting after another, keeping
// the metadata that the check returns. Only the package scan catches errors: a package that
// fails to import is logged and its settings found so far still go through the check.
#include "startup_lines.hpp"

#include <optional>

namespace py = pybind11;
using bridge::arg;
using bridge::ArgsOf;
using bridge::Coro;

namespace {

constexpr const char* kSettingsFile = "meta_config.py";

// `a, b, ... = value` for `count` targets, with the interpreter's errors.
std::vector<py::object> unpack(py::handle value, int count) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iterator = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    for (int i = 0; i < count; ++i) {
        PyObject* item = PyIter_Next(it);
        if (!item) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", count, i);
            throw py::error_already_set();
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    PyObject* extra = PyIter_Next(it);
    if (!extra) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return items;
    }
    Py_DECREF(extra);
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", count);
    throw py::error_already_set();
}

// The width of the name column: the longest name among the enabled entries that ask for a
// database check; 0 (no padding) when there is none.
py::int_ name_width() {
    std::size_t longest = 0;
    startup::for_each(startup::router_entries(), [&](py::object entry) {
        if (!bridge::truthy(bridge::getattr<"enabled">(entry))) return;
        if (!bridge::truthy(bridge::getattr<"check_database">(entry))) return;
        longest = std::max(longest, py::len(bridge::getattr<"name">(entry)));
    });
    return py::int_(longest);
}

constexpr auto find_meta_config_def = bridge::def("_find_meta_config", arg<"result_instances">(),
                                                  arg<"package_module">(), arg<"target_class">());
py::object find_meta_config(ArgsOf<find_meta_config_def> a) {
    py::handle found = a.get<"result_instances">(), module = a.get<"package_module">(),
               target = a.get<"target_class">();
    py::object ns = bridge::call(bridge::import("builtins").attr("vars"), {module});
    startup::for_each(bridge::call_method<"values">(ns), [&](py::object value) {
        if (!bridge::isinstance(value, target)) return;
        // The file is asked for only once a value qualifies, and again for each one.
        py::object file = bridge::getattr<"__file__">(module);
        py::object base_name = bridge::steal(
            PySequence_GetItem(bridge::call_method<"rpartition">(file, {py::str("/")}).ptr(), 2));
        if (bridge::equal(base_name, py::str(kSettingsFile))) bridge::call_method<"append">(found, {value});
    });
    return py::none();
}

py::object import_module(py::handle name) {
    return bridge::call_method<"import_module">(bridge::global<"importlib">(), {name});
}

void collect_from(py::handle found, py::handle module, py::handle target) {
    bridge::call(bridge::global<"_find_meta_config">(), {found, module, target});
}

// The package itself, then every module below it in the walk's order.
void scan(py::handle found, py::handle package_name, py::handle target) {
    py::object package = import_module(package_name);
    collect_from(found, package, target);
    // The walk function, then its keywords in order: the package's `__path__`, then its name.
    py::object walk_packages = bridge::getattr<"walk_packages">(bridge::global<"pkgutil">());
    py::object path = bridge::getattr<"__path__">(package);
    py::object prefix = bridge::concat({bridge::getattr<"__name__">(package), py::str(".")});
    py::object walk = bridge::call(walk_packages, {}, {bridge::kw<"path">(path), bridge::kw<"prefix">(prefix)});
    startup::for_each(walk, [&](py::object info) {
        py::object module_name = unpack(info, 3)[1];  // (finder, name, is_package)
        collect_from(found, import_module(module_name), target);
    });
}

constexpr auto scan_package_instances_def = bridge::def("_scan_package_instances", arg<"package_name">().str(),
                                                        arg<"target_class">().cls());
py::object scan_package_instances(ArgsOf<scan_package_instances_def> a) {
    py::handle package_name = a.get<"package_name">(), target = a.get<"target_class">();
    py::list found;
    try {
        scan(found, package_name, target);
    } catch (py::error_already_set& e) {
        if (!bridge::is_ordinary(e)) throw;
        bridge::log<"error">(
            bridge::concat({py::str("无法导入包 "), package_name, py::str(": "), bridge::format(e.value())}));
    }
    return found;
}

// Runs the check on one setting, keeps the metadata it returns and writes the setting's line.
Coro check_setting(py::object setting, py::object name, py::object width) {
    py::object check = bridge::global<"check_metadata_to_database">();
    py::object metadata = bridge::getattr<"metadata">(bridge::getattr<"Registry">(setting));
    py::object checking = bridge::call(check, {metadata, bridge::getattr<"EngineName">(setting)});
    py::object result = co_await checking;
    std::vector<py::object> pair = unpack(result, 2);
    bridge::setattr<"metadata">(bridge::getattr<"Registry">(setting), pair[0]);
    py::object line = bridge::concat(
        {startup::padded(name, width), py::str(" - "), bridge::format(bridge::getattr<"EngineName">(setting))});
    if (bridge::truthy(pair[1])) line = bridge::concat({line, py::str(" - "), bridge::format(pair[1])});
    bridge::log<"debug">(line);
    co_return py::none();
}

constexpr auto load_meta_config_def = bridge::def("load_meta_config");
Coro load_meta_config(ArgsOf<load_meta_config_def>) {
    py::object settings_class = bridge::from_import(py::str("tavrelin_core"), py::str("MetaRegistryProfile"));
    py::int_ width = name_width();
    py::object entries = bridge::steal(PyObject_GetIter(startup::router_entries().ptr()));
    while (true) {
        PyObject* next = PyIter_Next(entries.ptr());
        if (!next) break;
        py::object entry = py::reinterpret_steal<py::object>(next);
        py::object name = bridge::getattr<"name">(entry);
        if (startup::named(name, "tavrelin_core")) continue;
        if (!bridge::truthy(bridge::getattr<"enabled">(entry))) {
            startup::warn_disabled(name);
            continue;
        }
        startup::empty_prefix_of_auth_or_common(entry, name);
        if (!bridge::truthy(bridge::getattr<"check_database">(entry))) {
            bridge::log<"debug">(bridge::concat({startup::padded(name, width), py::str(" - 跳过数据库检查")}));
            continue;
        }
        py::object found = bridge::call(bridge::global<"_scan_package_instances">(), {},
                                        {bridge::kw<"package_name">(name), bridge::kw<"target_class">(settings_class)});
        if (!bridge::truthy(found)) {
            bridge::log<"debug">(bridge::concat({startup::padded(name, width), py::str(" - 跳过，无需检查")}));
            continue;
        }
        py::object settings = bridge::steal(PyObject_GetIter(found.ptr()));
        while (true) {
            PyObject* item = PyIter_Next(settings.ptr());
            if (!item) break;
            py::object setting = py::reinterpret_steal<py::object>(item);
            Coro one = check_setting(setting, name, width);
            co_await std::move(one);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    co_return py::none();
}

}  // namespace

PYBIND11_MODULE(meta, m) {
    m.doc() =
        "``load_meta_config``: loads the ``MetaRegistryProfile`` settings of every enabled package at "
        "start-up and checks their table metadata against the database.";
    m.attr("importlib") = bridge::import("importlib");
    m.attr("pkgutil") = bridge::import("pkgutil");
    bridge::bind_from(m, "tavrelin_core", "logging");
    bridge::bind_from(m, "tavrelin_core", "AppConfig");

    // from .checker import check_metadata_to_database: only as a member of its package.
    bridge::bind_relative(m, ".checker", "check_metadata_to_database");

    m.attr("load_meta_config") = bridge::make_function(m, load_meta_config_def, load_meta_config);
    m.attr("_scan_package_instances") = bridge::make_function(m, scan_package_instances_def, scan_package_instances);
    m.attr("_find_meta_config") = bridge::make_function(m, find_meta_config_def, find_meta_config);
    // Last: a load that fails above (outside its package) leaves the loaded module's
    // namespace in place for its functions.
    bridge::init_module(m);
}
