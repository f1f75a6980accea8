// Moving errors between C++ and the interpreter.
//
// Inside the bridge a Python error travels as a C++ `pybind11::error_already_set` and is put
// back into the interpreter's error indicator at the boundary (vectorcall, send, throw).
#pragma once

#include <pybind11/pybind11.h>

#include "compat.hpp"

#include <exception>

namespace bridge {
namespace py = pybind11;

namespace detail {

// The interpreter's current error as one exception instance (new reference), clearing it.
inline PyObject* fetch_error() {
    PyObject* e = PyErr_GetRaisedException();
    if (!e) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        e = PyErr_GetRaisedException();
    }
    return e;
}

// Raises the exception instance `e` (reference stolen).
inline void restore_error(PyObject* e) { PyErr_SetRaisedException(e); }

// Sets the interpreter's error from the C++ exception in flight. Call only inside a catch.
inline void set_error_from_current_exception() {
    try {
        throw;
    } catch (py::error_already_set& e) { e.restore(); } catch (...) {
        py::detail::try_translate_exceptions();  // sets an error for any C++ exception
    }
}

// A StopIteration that escapes a body becomes a RuntimeError, as it does for `async def`
// functions; so does a StopAsyncIteration, but only out of an async generator (a coroutine
// lets it through, and `async for` over an `__anext__` coroutine ends on it).
inline void convert_stop_iteration(const char* what, bool async_generator) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration) &&
        !(async_generator && PyErr_ExceptionMatches(PyExc_StopAsyncIteration)))
        return;
    PyObject* cause = fetch_error();
    PyErr_Format(PyExc_RuntimeError, "%s raised %s", what, Py_TYPE(cause)->tp_name);
    PyObject* e = fetch_error();
    PyException_SetCause(e, Py_NewRef(cause));
    PyException_SetContext(e, cause);
    restore_error(e);
}

// Builds the instance that `throw(typ[, val[, tb]])` raises, like generator.throw does.
inline PyObject* make_thrown(PyObject* typ, PyObject* val, PyObject* tb) {
    if (val == Py_None) val = nullptr;
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* inst = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        inst = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        if (val && PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ))) inst = Py_NewRef(val);
        else if (!val) inst = PyObject_CallNoArgs(typ);
        else if (PyTuple_Check(val)) inst = PyObject_Call(typ, val, nullptr);
        else inst = PyObject_CallOneArg(typ, val);
        if (!inst) return nullptr;
        if (!PyExceptionInstance_Check(inst)) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", typ,
                         Py_TYPE(inst)->tp_name);
            Py_DECREF(inst);
            return nullptr;
        }
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb) PyException_SetTraceback(inst, tb);
    return inst;
}

// The instance that `throw(typ[, val[, tb]])` or `athrow(...)` raises, from the method's
// vectorcall arguments; `method` names it in the error for a wrong count. Null with an error set.
inline PyObject* thrown_from_args(const char* method, PyObject* const* args, Py_ssize_t n) {
    if (n < 1 || n > 3) {
        PyErr_Format(PyExc_TypeError,
                     n < 1 ? "%s expected at least 1 argument, got %zd" : "%s expected at most 3 arguments, got %zd",
                     method, n);
        return nullptr;
    }
    return make_thrown(args[0], n > 1 ? args[1] : nullptr, n > 2 ? args[2] : nullptr);
}

// What Python's `raise exc` raises (new reference): an exception instance as it is, an exception
// class called with no arguments. Anything else gives the interpreter's TypeError (null return).
inline PyObject* exception_to_raise(PyObject* exc) {
    if (PyExceptionInstance_Check(exc)) return Py_NewRef(exc);
    if (!PyExceptionClass_Check(exc)) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return nullptr;
    }
    PyObject* made = PyObject_CallNoArgs(exc);
    if (!made || PyExceptionInstance_Check(made)) return made;
    PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R", exc,
                 Py_TYPE(made));
    Py_DECREF(made);
    return nullptr;
}

}  // namespace detail

// `raise exc` from C++: `exc` is an exception instance or class, or the host's factory returned
// something else and the interpreter's TypeError is raised instead.
[[noreturn]] inline void raise(py::handle exc) {
    if (PyObject* e = detail::exception_to_raise(exc.ptr())) detail::restore_error(e);
    throw py::error_already_set();
}

// `raise exc` inside an `except` block that handles `context`: whatever is raised, the
// TypeError for a non-exception included, has `context` as its __context__.
[[noreturn]] inline void raise(py::handle exc, py::handle context) {
    PyObject* e = detail::exception_to_raise(exc.ptr());
    if (!e) e = detail::fetch_error();
    if (e != context.ptr()) PyException_SetContext(e, Py_NewRef(context.ptr()));
    detail::restore_error(e);
    throw py::error_already_set();
}

// Raises `type(message)`, e.g. raise_new(PyExc_RuntimeError, "...").
[[noreturn]] inline void raise_new(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

// True when a caught Python error belongs to the `Exception` family; cancellation,
// GeneratorExit and KeyboardInterrupt do not, and a handler must let them pass.
inline bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

}  // namespace bridge
