// Traceback entries for C++ bodies.
//
// An error that leaves the body of a function made by make_function gets one traceback entry,
// as a Python function's frame would add: the function's qualified name, the C++ source file
// and the line where the function is defined. Compiled Python extensions do the same with a
// code object and a frame made for the purpose; the interpreter, the traceback module and
// debuggers then show the library's step between the caller and whatever it called.
// Messages and exception types are left as they are.
#pragma once

#include <pybind11/pybind11.h>

#include "compat.hpp"

#include <source_location>

namespace bridge::detail {

// qualname -> (code object, module namespace) of every function this module has made.
inline PyObject*& traceback_origins() {
    static PyObject* origins = nullptr;  // owned, kept for the process
    return origins;
}

// Records where the function `qualname` of the module namespace `globals` is defined.
inline void record_origin(PyObject* qualname, PyObject* globals, const std::source_location& where) {
    PyObject*& origins = traceback_origins();
    if (!origins && !(origins = PyDict_New())) throw pybind11::error_already_set();
    const char* name = PyUnicode_AsUTF8(qualname);
    if (!name) throw pybind11::error_already_set();
    PyCodeObject* code = PyCode_NewEmpty(where.file_name(), name, static_cast<int>(where.line()));
    if (!code) throw pybind11::error_already_set();
    PyObject* origin = PyTuple_Pack(2, reinterpret_cast<PyObject*>(code), globals);
    Py_DECREF(code);
    if (!origin) throw pybind11::error_already_set();
    const int stored = PyDict_SetItem(origins, qualname, origin);
    Py_DECREF(origin);
    if (stored < 0) throw pybind11::error_already_set();
}

// With an error set: puts the entry of the function `qualname` on top of its traceback. A
// function this module has not recorded adds nothing; the error itself is never changed.
inline void add_traceback_entry(PyObject* qualname) noexcept {
    PyObject* origins = traceback_origins();
    if (!qualname || !origins || !PyErr_Occurred()) return;
    PyObject* error = PyErr_GetRaisedException();
    PyObject* origin = PyDict_GetItemWithError(origins, qualname);  // borrowed
    PyFrameObject* frame = nullptr;
    if (origin) {
        frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(PyTuple_GET_ITEM(origin, 0)),
                            PyTuple_GET_ITEM(origin, 1), nullptr);
    }
    PyErr_Clear();  // a failed look-up or frame leaves the error without an entry
    PyErr_SetRaisedException(error);
    if (frame) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

}  // namespace bridge::detail
