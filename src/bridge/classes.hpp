// Classes built through their base's metaclass, so that a C++ class can extend `Exception`,
// FastAPI's `APIRouter`, `SQLModel` or `object`, and a Python class can extend it in turn.
#pragma once

#include "calls.hpp"
#include "function.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace bridge {

// An entry of a class body, in declaration order.
struct Member {
    const char* name;
    py::object value;
};

// Python's `object`, as a base or for its own methods (object.__new__).
inline py::handle object_class() { return reinterpret_cast<PyObject*>(&PyBaseObject_Type); }

// Wrappers for function-like objects placed in a class body. A function-like object alone is
// an instance method (it binds through __get__).
inline py::object classmethod(py::object fn) { return steal(PyClassMethod_New(fn.ptr())); }
inline py::object staticmethod(py::object fn) { return steal(PyStaticMethod_New(fn.ptr())); }

// The methods of one class, made with make_function from their definitions (function.hpp):
// each is named "<Class>.<name>"; its definition names `self` or `cls` first where it takes one.
//
//   const bridge::Methods crud(m, "RecordCrud");
//   bridge::new_class(m, "RecordCrud", {bridge::object_class()},
//                     {crud.class_method(read_def, read_row), ...});
class Methods {
public:
    Methods(py::handle module, std::string class_name) : module_(module), class_name_(std::move(class_name)) {}

    // def name(self, ...)
    template <class D, class R, class A>
    requires detail::is_def<D> Member method(const D& definition, R (*body)(A)) const {
        return {definition.name, make_function(module_, definition, body, qualname(definition.name))};
    }
    // @classmethod def name(cls, ...)
    template <class D, class R, class A>
    requires detail::is_def<D> Member class_method(const D& definition, R (*body)(A)) const {
        return {definition.name, classmethod(make_function(module_, definition, body, qualname(definition.name)))};
    }
    // @staticmethod def name(...); also __new__, whose first parameter is the class.
    template <class D, class R, class A>
    requires detail::is_def<D> Member static_method(const D& definition, R (*body)(A)) const {
        return {definition.name, staticmethod(make_function(module_, definition, body, qualname(definition.name)))};
    }

private:
    std::string qualname(const char* name) const { return class_name_ + "." + name; }

    py::handle module_;
    std::string class_name_;
};

// class <name>(*bases, **keywords): <members>, made with types.new_class so that the bases'
// metaclass, __prepare__ and __init_subclass__ all take part. Stored in the module too.
inline py::object new_class(py::handle module, const char* name, std::initializer_list<py::handle> bases,
                            std::initializer_list<Member> members, const char* doc = nullptr,
                            py::dict keywords = py::dict()) {
    py::tuple base_tuple(bases.size());
    std::size_t i = 0;
    for (py::handle b : bases) base_tuple[i++] = b;
    py::list body;  // keeps declaration order
    body.append(py::make_tuple("__module__", module.attr("__name__")));
    body.append(py::make_tuple("__qualname__", name));
    if (doc) body.append(py::make_tuple("__doc__", doc));
    for (const Member& m : members) body.append(py::make_tuple(m.name, m.value));
    py::cpp_function exec_body([body](py::object ns) {
        for (py::handle item : body) ns[item[py::int_(0)]] = item[py::int_(1)];
    });
    py::object cls = import("types").attr("new_class")(name, base_tuple, keywords, exec_body);
    module.attr(name) = cls;
    return cls;
}

// super(cls, obj): C++ has no zero-argument form; pass the class the method belongs to.
inline py::object super(py::handle cls, py::handle obj) {
    return steal(
        PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), cls.ptr(), obj.ptr(), nullptr));
}

}  // namespace bridge
