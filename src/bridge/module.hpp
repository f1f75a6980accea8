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

}  // namespace bridge
