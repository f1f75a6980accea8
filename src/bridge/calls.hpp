// Interned names, and the steps of Python code that every module takes: attribute access,
// item access, containment, calls, truth and equality. Each raises the host's error as
// `py::error_already_set`, so modules never check a C-API result themselves.
//
// `id<"name">()` gives an interned str that lives for the process: attribute and keyword names
// are looked up by pointer, so interning them once keeps look-ups as cheap as Python's own.
// Values behind the names are never cached: the host may replace them at any time.
#pragma once

#include "compat.hpp"

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace bridge {
namespace py = pybind11;

template <std::size_t N>
struct fixed_string {
    char text[N]{};
    constexpr fixed_string(const char (&s)[N]) { std::copy_n(s, N, text); }
};

namespace detail {

template <fixed_string S>
inline PyObject* interned = nullptr;  // constant-initialised: no C++ guard

// The type that `make` builds (null with an error set on failure), made once per module on its
// first use. pybind11's once-initialiser lets the GIL go while another thread makes it, so no
// thread waits for the type holding the GIL.
template <PyTypeObject* (*make)()>
inline PyTypeObject* made_once() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PyTypeObject*> type;
    return type
        .call_once_and_store_result([] {
            PyTypeObject* t = make();
            if (!t) throw py::error_already_set();
            return t;
        })
        .get_stored();
}

}  // namespace detail

// Interned str for a literal name, made on first use. No C++ static guard: the GIL orders the
// test and the store, and interning gives any thread that makes it the same object.
template <fixed_string S>
inline PyObject* id() {
    PyObject*& name = detail::interned<S>;
    if (!name) [[unlikely]] {
        name = PyUnicode_InternFromString(S.text);
        if (!name) throw py::error_already_set();
    }
    return name;
}

inline py::object steal(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// The object `make` returns, made at the first call and kept for the process, so that every
// caller gets the same one: a default that several functions share, such as a dependency
// marker, `.def(bridge::once<user_dependency>)`.
template <py::object (*make)()>
inline py::object once() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PyObject*> kept;
    return py::reinterpret_borrow<py::object>(
        kept.call_once_and_store_result([] { return make().release().ptr(); }).get_stored());
}

inline py::object getattr(py::handle o, PyObject* name) { return steal(PyObject_GetAttr(o.ptr(), name)); }

template <fixed_string S>
inline py::object getattr(py::handle o) {
    return getattr(o, id<S>());
}

// o.name, or a null object when `o` has no such attribute (any other error is raised):
//   if (py::object q = optional_attr<"__qualname__">(f)) ...
inline py::object optional_attr(py::handle o, PyObject* name) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(o.ptr(), name, &value) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

template <fixed_string S>
inline py::object optional_attr(py::handle o) {
    return optional_attr(o, id<S>());
}

inline void setattr(py::handle o, PyObject* name, py::handle value) {
    if (PyObject_SetAttr(o.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

template <fixed_string S>
inline void setattr(py::handle o, py::handle value) {
    setattr(o, id<S>(), value);
}

// container[key]
inline py::object get_item(py::handle container, py::handle key) {
    return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

// mapping[key], or a null object when the mapping has no such key (any other error is raised).
inline py::object optional_item(py::handle mapping, py::handle key) {
    PyObject* value = nullptr;
    if (PyMapping_GetOptionalItem(mapping.ptr(), key.ptr(), &value) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// container[key] = value
inline void set_item(py::handle container, py::handle key, py::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// del container[key]
inline void del_item(py::handle container, py::handle key) {
    if (PyObject_DelItem(container.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

// item in container
inline bool contains(py::handle container, py::handle item) {
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

// A keyword argument for call(): kw<"name">(value).
struct Keyword {
    PyObject* name;
    py::handle value;
};
template <fixed_string S>
inline Keyword kw(py::handle value) {
    return Keyword{id<S>(), value};
}

// f(*positional, **keywords) through vectorcall, without building a tuple or a dict.
inline py::object call(py::handle f, std::initializer_list<py::handle> positional,
                       std::initializer_list<Keyword> keywords = {}) {
    constexpr std::size_t max_args = 16;
    PyObject* stack[max_args + 1];
    const std::size_t np = positional.size(), nk = keywords.size();
    if (np + nk > max_args) throw std::length_error("bridge::call: too many arguments");
    std::size_t i = 1;
    for (py::handle h : positional) stack[i++] = h.ptr();
    PyObject* kwnames = nullptr;
    if (nk) {
        kwnames = PyTuple_New(static_cast<Py_ssize_t>(nk));
        if (!kwnames) throw py::error_already_set();
        Py_ssize_t k = 0;
        for (const Keyword& w : keywords) {
            PyTuple_SET_ITEM(kwnames, k++, Py_NewRef(w.name));
            stack[i++] = w.value.ptr();
        }
    }
    PyObject* r = PyObject_Vectorcall(f.ptr(), stack + 1, np | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    Py_XDECREF(kwnames);
    return steal(r);
}

// f(*args, **kwargs) with a tuple `args` and a dict `kwargs` (or a null handle for none).
inline py::object call(py::handle f, py::handle args, py::handle kwargs) {
    return steal(PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr()));
}

// obj.name(*positional, **keywords), skipping the bound-method object where possible.
inline py::object call_method(py::handle obj, PyObject* name, std::initializer_list<py::handle> positional = {},
                              std::initializer_list<Keyword> keywords = {}) {
    // Up to this many positional arguments go on a stack here; more, or keywords, through call().
    constexpr std::size_t max_direct = 3;
    if (keywords.size() == 0 && positional.size() <= max_direct) {
        // [free slot for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET), obj, positional...]
        PyObject* stack[2 + max_direct] = {nullptr, obj.ptr()};
        std::size_t i = 2;
        for (py::handle h : positional) stack[i++] = h.ptr();
        return steal(PyObject_VectorcallMethod(name, stack + 1, (i - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    return call(getattr(obj, name), positional, keywords);
}

template <fixed_string S>
inline py::object call_method(py::handle obj, std::initializer_list<py::handle> positional = {},
                              std::initializer_list<Keyword> keywords = {}) {
    return call_method(obj, id<S>(), positional, keywords);
}

// obj.name(*args, **kwargs) with a tuple `args` and a dict `kwargs` (or a null handle for none).
template <fixed_string S>
inline py::object call_method(py::handle obj, py::handle args, py::handle kwargs) {
    return call(getattr<S>(obj), args, kwargs);
}

// `import module` (through the host's import system, so a replaced module is seen).
inline py::object import(const char* module) { return steal(PyImport_ImportModule(module)); }

// The host's truth test.
inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// isinstance(obj, cls), with the class's own __instancecheck__.
inline bool isinstance(py::handle obj, py::handle cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Plain `a == b` of the host.
inline bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

}  // namespace bridge
