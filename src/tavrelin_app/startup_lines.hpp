// What the two start-up loaders share: reading configuration entries and writing their log
// lines. Header-only; each loader compiles its own copy.
#pragma once

#include <bridge/bridge.hpp>

#include <string>

namespace startup {

namespace py = pybind11;

// for item in iterable: body(item)
template <class Body>
void for_each(py::handle iterable, Body body) {
    py::object iterator = bridge::steal(PyObject_GetIter(iterable.ptr()));
    while (PyObject* next = PyIter_Next(iterator.ptr())) body(py::reinterpret_steal<py::object>(next));
    if (PyErr_Occurred()) throw py::error_already_set();
}

// The configured entries, AppConfig.routers, read anew at each call.
inline py::object router_entries() { return bridge::getattr<"routers">(bridge::global<"AppConfig">()); }

// name.ljust(width): blanks up to `width` code points; a longer name stays as it is.
inline py::object padded(py::handle name, py::handle width) { return bridge::call_method<"ljust">(name, {width}); }

// `name == literal`, the name on the left as the host compares it.
inline bool named(py::handle name, const char* literal) { return bridge::equal(name, py::str(literal)); }

inline void warn_disabled(py::handle name) {
    bridge::log<"warning">(bridge::concat(
        {py::str("router 禁用 name: "), bridge::format(name), py::str(" 如需启用，请设置 enabled: true ")}));
}

// The auth and common packages mount their routers under their own paths: an enabled entry of
// either gets the empty prefix.
inline void empty_prefix_of_auth_or_common(py::handle entry, py::handle name) {
    if (named(name, "tavrelin_auth") || named(name, "tavrelin_common")) bridge::setattr<"prefix">(entry, py::str(""));
}

}  // namespace startup
