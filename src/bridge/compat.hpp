// Python 3.12 equivalents of the newer C-API calls the bridge uses.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000
#error "the bridge supports CPython 3.12 and 3.13"
#endif

#if PY_VERSION_HEX < 0x030D0000
// Returns 1 with a new reference in *result when the attribute exists, 0 with *result null and no
// error set when it is missing, or -1 with the error left set.
inline int PyObject_GetOptionalAttr(PyObject* obj, PyObject* name, PyObject** result) {
    *result = PyObject_GetAttr(obj, name);
    if (*result) return 1;
    // Only an AttributeError counts as missing; any other error stays set for the caller to raise.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

inline int PyMapping_GetOptionalItem(PyObject* obj, PyObject* key, PyObject** result) {
    *result = PyObject_GetItem(obj, key);
    if (*result) return 1;
    // Same contract as above, with KeyError marking a missing key.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
    PyErr_Clear();
    return 0;
}
#endif
