// The module a deliverable is compiled into: its namespace, read at the moment of use.
//
// Platform names (AppConfig, logging, DatabaseEngine, ...) are bound into the module's
// namespace at import and looked up there on every use, never kept in C++: the host, or a
// test, may replace `module.Name` and the module must see the replacement.
#pragma once

#include "calls.hpp"

namespace bridge {

namespace detail {
inline PyObject*& module_namespace() {
    static PyObject* ns = nullptr;  // owned: the module's __dict__, kept for the process
    return ns;
}
}  // namespace detail

// Call once from the module's init.
inline void init_module(py::module_& m) {
    PyObject* ns = PyModule_GetDict(m.ptr());
    Py_XSETREF(detail::module_namespace(), Py_NewRef(ns));
}

// from <module> import <name>, bound in this module's namespace under the same name.
inline void bind_from(py::module_& m, const char* module, const char* name) {
    m.attr(name) = import(module).attr(name);
}

// The `import <name>` step of a from-import on an imported module, as the interpreter runs it:
// the module's attribute, else its submodule of that name, else the interpreter's ImportError.
inline py::object import_from(py::handle module, py::handle name) {
    if (py::object found = optional_attr(module, name.ptr())) return found;

    py::object module_name = getattr<"__name__">(module);
    py::object full_name = steal(PyUnicode_FromFormat("%U.%U", module_name.ptr(), name.ptr()));
    PyObject* submodule = PyDict_GetItemWithError(PyImport_GetModuleDict(), full_name.ptr());
    if (submodule) return py::reinterpret_borrow<py::object>(submodule);
    if (PyErr_Occurred()) throw py::error_already_set();

    py::object path = optional_attr<"__file__">(module);
    if (!path) path = py::none();
    py::object where = path.is_none() ? py::str("unknown location") : py::str(path);
    py::object message = steal(
        PyUnicode_FromFormat("cannot import name %R from %R (%U)", name.ptr(), module_name.ptr(), where.ptr()));
    PyErr_SetImportError(message.ptr(), module_name.ptr(), path.ptr());
    throw py::error_already_set();
}

// `from <package> import <name>`, at the moment of use.
inline py::object from_import(py::handle package, py::handle name) {
    py::tuple fromlist = py::make_tuple(name);
    py::object module = steal(PyImport_ImportModuleLevelObject(package.ptr(), nullptr, nullptr, fromlist.ptr(), 0));
    return import_from(module, name);
}

// from <relative> import <name> (e.g. "..type.var" or ".checker"), resolved against the package
// of module `m` as the interpreter resolves a module's own relative import, and bound in `m`'s
// namespace. A module loaded outside its package fails as a Python module would.
inline void bind_relative(py::module_& m, const char* relative, const char* name) {
    int level = 0;
    while (relative[level] == '.') ++level;
    py::object module_name = m.attr("__name__");
    py::dict globals;
    globals["__name__"] = module_name;
    globals["__package__"] = call_method<"rpartition">(module_name, {py::str(".")})[py::int_(0)];
    py::str target(name);
    py::tuple fromlist = py::make_tuple(target);
    py::object source = steal(PyImport_ImportModuleLevelObject(py::str(relative + level).ptr(), globals.ptr(), nullptr,
                                                               fromlist.ptr(), level));
    m.attr(name) = import_from(source, target);
}

inline py::object global(PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(detail::module_namespace(), name);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// The current value of a name in this module's namespace.
template <fixed_string S>
inline py::object global() {
    return global(id<S>());
}

// logging.<level>(line), e.g. log<"debug">(line), through the module's `logging`: the platform's
// logger, bound at import and read at each line.
template <fixed_string Level>
inline void log(py::handle line) {
    call_method<Level>(global<"logging">(), {line});
}
template <fixed_string Level>
inline void log(const char* line) {
    log<Level>(py::str(line));
}
// logging.<level>() for the logger's own lines, e.g. log<"debug_line">().
template <fixed_string Level>
inline void log() {
    call_method<Level>(global<"logging">());
}

}  // namespace bridge
