// Texts built the way the host builds them.
#pragma once

#include "calls.hpp"

#include <initializer_list>

namespace bridge {

// format(value), as an f-string converts a value: the host's __format__ with an empty spec.
inline py::object format(py::handle value) { return steal(PyObject_Format(value.ptr(), nullptr)); }

// "" + part + part + ..., with the host's `+`: a part that is not a str raises its TypeError.
inline py::object concat(std::initializer_list<py::handle> parts) {
    py::object text = py::str("");
    for (py::handle part : parts) text = steal(PyNumber_Add(text.ptr(), part.ptr()));
    return text;
}

}  // namespace bridge
