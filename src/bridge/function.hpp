// Function-like objects: C++ callables that the host takes for `def`, `async def` or async
// generator functions.
//
// A function is declared once, by its definition standing directly above its body, the way a
// Python `def` line stands above its block:
//
//   // RecordCrud.read
//   constexpr auto read_def = bridge::def("read", arg<"cls">(), arg<"db">().ann("AsyncSession"),
//                                         kwarg<"response_class">().def_none())
//                                 .returns("SQLModelResponse")
//                                 .doc("...");
//   Coro read_row(bridge::ArgsOf<read_def> a) { ... a.get<"db">() ... }
//
// and made with `make_function(module, read_def, read_row)` (or `bridge::Methods`, classes.hpp).
// The body's Args are the definition's own, so names, kinds, defaults and annotations cannot
// disagree; a body whose Args are another list does not compile. `body` is
// `py::object(Args<...>)`, `Coro(Args<...>)` or `AsyncGen(Args<...>)`. The object made carries a
// real code object with the right flags and argument names, `__signature__`, `__defaults__`,
// `__kwdefaults__`, `__annotations__`, `__globals__` (the module's namespace, where string
// annotations are resolved) and a `__get__` that returns a real bound method. So
// `inspect.iscoroutinefunction`, `inspect.isasyncgenfunction`, `inspect.signature` and FastAPI
// treat it like the Python function it stands for. A call binds its arguments with the
// interpreter's rules before the body runs: a bad call never creates a coroutine. An error that
// leaves the body gets a traceback entry naming the line of its definition.
#pragma once

#include "args.hpp"
#include "async_gen.hpp"
#include "calls.hpp"
#include "coro.hpp"
#include "coro_object.hpp"
#include "errors.hpp"
#include "traceback.hpp"

#include <array>
#include <cstddef>
#include <source_location>
#include <string>
#include <type_traits>
#include <vector>

namespace bridge {

template <fixed_string... Names>
struct Def;

namespace detail {

// A function's name, and where its definition is written: the conversion from the name's
// literal takes the place in the source.
struct Located {
    const char* name;
    std::source_location where;
    consteval Located(const char* text, std::source_location at = std::source_location::current())
        : name(text), where(at) {}
};

// Python's rules for a parameter list, checked when the definition is compiled: the kinds in
// order, one *args and one **kwargs at most, no parameter without a default after one with; and
// no more parameters than the binding can take.
template <std::size_t N>
consteval void check_python_order(const std::array<ParamSpec, N>& params) {
    if (N > Signature::max_size) throw "bridge::def: more parameters than a call's binding can mark";
    int order = 0;
    bool defaulted = false;
    for (const ParamSpec& p : params) {
        const int rank = static_cast<int>(p.kind);
        if (rank < order) throw "bridge::def: parameters out of Python order";
        if (rank == order && (p.kind == Kind::VarPositional || p.kind == Kind::VarKeyword))
            throw "bridge::def: a second *args or **kwargs";
        order = rank;
        if (p.kind != Kind::Positional) continue;
        const bool has_default = p.default_value.source != DefaultSpec::Source::Required;
        if (defaulted && !has_default) throw "bridge::def: a parameter without a default after one with a default";
        defaulted = has_default;
    }
}

template <class T>
inline constexpr bool is_def = false;
template <fixed_string... Names>
inline constexpr bool is_def<Def<Names...>> = true;

}  // namespace detail

// ------------------------------------------------------------------ the public part

// A function's definition: its name, its parameters in Python order, its return annotation and
// docstring, and the place in the source named by its traceback entry. Made by `def`.
template <fixed_string... Names>
struct Def {
    using Args = bridge::Args<Names...>;

    const char* name;
    std::array<detail::ParamSpec, sizeof...(Names)> params;
    std::source_location where;
    const char* return_annotation = nullptr;  // a text, as a Python module writes it; null: none
    const char* docstring = nullptr;

    constexpr Def returns(const char* annotation) const {
        Def d = *this;
        d.return_annotation = annotation;
        return d;
    }
    constexpr Def doc(const char* text) const {
        Def d = *this;
        d.docstring = text;
        return d;
    }
    // The same parameters for another function, whose definition is where this is written:
    //   constexpr auto get_def = api_route_def.named("get");
    constexpr Def named(detail::Located other) const {
        Def d = *this;
        d.name = other.name;
        d.where = other.where;
        return d;
    }
};

// def name(params...): the definition of a function, a constant written above its body.
template <fixed_string... Names>
consteval Def<Names...> def(detail::Located name, Parameter<Names>... params) {
    Def<Names...> d{name.name, {params...}, name.where};
    detail::check_python_order(d.params);
    return d;
}

// The Args of the function defined by `definition`: `Coro read_row(bridge::ArgsOf<read_def> a)`.
template <const auto& definition>
using ArgsOf = typename std::remove_cvref_t<decltype(definition)>::Args;

// Makes the function of `definition` in `module` (its __module__ and __globals__), its body
// `body`; `qualname` defaults to the name. Defined at the end of this file.
template <class D, class R, class A>
requires detail::is_def<D>
py::object make_function(py::handle module, const D& definition, R (*body)(A), std::string qualname = {});

namespace detail {

// What make_function makes a function from, the definition's parameters made into objects.
struct FunctionDef {
    std::string name;
    std::string qualname;  // defaults to name
    std::vector<Param> params;
    const char* doc = nullptr;  // __doc__, none when null
    py::object returns;         // return annotation, none recorded when null
    std::source_location where;
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* code;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* signature;
    PyObject* globals;
    PyObject* dict;
    PyObject* weakrefs;
    Signature* sig;
    void* body;
};

// Calls the body with its Args made in its parameter itself, from the slots that `bind()`
// fills, and turns what is thrown into the Python error. A refused call (an error while binding)
// gets no traceback entry; an error of a function's own body gets the body's entry (a
// coroutine's body runs later, under send).
template <class R, class A, class Bind>
PyObject* invoke(FunctionObject* f, Bind bind) {
    constexpr bool coroutine = std::is_same_v<R, Coro> || std::is_same_v<R, AsyncGen>;
    auto body = reinterpret_cast<R (*)(A)>(f->body);
    bool bound = false;
    auto make = [&] {
        ArgSlots slots = bind();
        bound = true;
        return slots;
    };
    try {
        if constexpr (coroutine) return body(A(make)).release(f->qualname).release().ptr();
        else return body(A(make)).release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        if (!coroutine && bound) add_traceback_entry(f->qualname);
        return nullptr;
    }
}

// The entry point of a function with parameters: the binding is shared code, which fills the
// body's Args in place. Never inlined into the entry below, which is the one to keep lean.
template <class R, class A>
[[gnu::noinline]] PyObject* function_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf,
                                                PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    const auto nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));  // never negative
    return invoke<R, A>(f, [&] { return bind(*f->sig, f->qualname, args, nargs, kwnames); });
}

// The entry point of a function without parameters: a call with no arguments reaches the body
// directly; any other call is refused by the binding with the interpreter's wording.
template <class R, class A>
PyObject* function_vectorcall_no_params(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) != 0 || kwnames) return function_vectorcall<R, A>(self, args, nargsf, kwnames);
    return invoke<R, A>(reinterpret_cast<FunctionObject*>(self), [] { return ArgSlots(); });
}

inline PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// clang-format off
#define BRIDGE_FUNCTION_FIELDS(X) \
    X(name) X(qualname) X(module) X(doc) X(code) X(defaults) X(kwdefaults) X(annotations) X(signature) X(globals) \
    X(dict)
// clang-format on

inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
#define BRIDGE_VISIT(field) Py_VISIT(f->field);
    BRIDGE_FUNCTION_FIELDS(BRIDGE_VISIT)
#undef BRIDGE_VISIT
    return 0;
}
inline int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
#define BRIDGE_CLEAR(field) Py_CLEAR(f->field);
    BRIDGE_FUNCTION_FIELDS(BRIDGE_CLEAR)
#undef BRIDGE_CLEAR
    return 0;
}
inline void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    delete f->sig;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}
inline PyObject* function_repr(PyObject* self) {
    PyObject* qualname = reinterpret_cast<FunctionObject*>(self)->qualname;
    return PyUnicode_FromFormat("<function %S at %p>", qualname ? qualname : Py_None, self);
}

// __name__ and __qualname__ are texts, as on Python functions: error messages and coroutine
// names are made from them.
inline int set_text(PyObject** field, PyObject* value, const char* message) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(*field, Py_NewRef(value));
    return 0;
}
inline PyObject* get_field(PyObject* field) { return Py_NewRef(field ? field : Py_None); }

inline PyObject* function_get_name(PyObject* self, void*) {
    return get_field(reinterpret_cast<FunctionObject*>(self)->name);
}
inline int function_set_name(PyObject* self, PyObject* value, void*) {
    return set_text(&reinterpret_cast<FunctionObject*>(self)->name, value, "__name__ must be set to a string object");
}
inline PyObject* function_get_qualname(PyObject* self, void*) {
    return get_field(reinterpret_cast<FunctionObject*>(self)->qualname);
}
inline int function_set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(&reinterpret_cast<FunctionObject*>(self)->qualname, value,
                    "__qualname__ must be set to a string object");
}
// __doc__ takes any value; deleting it leaves None.
inline PyObject* function_get_doc(PyObject* self, void*) {
    return get_field(reinterpret_cast<FunctionObject*>(self)->doc);
}
inline int function_set_doc(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->doc, Py_XNewRef(value));
    return 0;
}

// __module__ is answered here rather than by a descriptor in the type, whose own __module__
// must stay a text. Like __doc__ it takes any value, and deleting it leaves None.
inline bool is_module_attribute(PyObject* name) {
    constexpr Py_ssize_t length = sizeof("__module__") - 1;  // a cheap test before the comparison
    return name == id<"__module__">() ||
           (PyUnicode_GET_LENGTH(name) == length && PyUnicode_CompareWithASCIIString(name, "__module__") == 0);
}
inline PyObject* function_getattro(PyObject* self, PyObject* name) {
    if (is_module_attribute(name)) return get_field(reinterpret_cast<FunctionObject*>(self)->module);
    return PyObject_GenericGetAttr(self, name);
}
inline int function_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (!is_module_attribute(name)) return PyObject_GenericSetAttr(self, name, value);
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->module, Py_XNewRef(value));
    return 0;
}

inline PyTypeObject* make_function_type() {
#define BRIDGE_MEMBER(pyname, field) \
    { pyname, Py_T_OBJECT_EX, offsetof(FunctionObject, field), Py_READONLY, nullptr }
    static PyMemberDef members[] = {
        BRIDGE_MEMBER("__code__", code),
        BRIDGE_MEMBER("__defaults__", defaults),
        BRIDGE_MEMBER("__kwdefaults__", kwdefaults),
        BRIDGE_MEMBER("__annotations__", annotations),
        BRIDGE_MEMBER("__signature__", signature),
        BRIDGE_MEMBER("__globals__", globals),
        {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
        {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
        {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
#undef BRIDGE_MEMBER
    static PyGetSetDef getset[] = {
        {"__name__", function_get_name, function_set_name, nullptr, nullptr},
        {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
        {"__doc__", function_get_doc, function_set_doc, nullptr, nullptr},
        // as on Python functions: readable, replaceable by another dict, and seen by dir()
        {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                  {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
                                  {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
                                  {Py_tp_setattro, reinterpret_cast<void*>(function_setattro)},
                                  {Py_tp_members, members},
                                  {Py_tp_getset, getset},
                                  {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
                                  {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
                                  {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
                                  {0, nullptr}};
    static PyType_Spec spec = {"bridge.function", sizeof(FunctionObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                   Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

inline PyTypeObject* function_type() { return made_once<make_function_type>(); }

enum class Flavor { Function, Coroutine, AsyncGenerator };

// A genuine code object for the signature: compiled from a stub with the same parameters, so
// its flags and argument counts are the interpreter's own.
inline py::object stub_code(const FunctionDef& def, const std::string& qualname, Flavor flavor, py::handle module) {
    std::string params;
    bool star = false;
    for (const Param& p : def.params) {
        if (!params.empty()) params += ", ";
        switch (p.kind) {
            case Kind::Positional: params += p.name; break;
            case Kind::VarPositional:
                params += "*" + p.name;
                star = true;
                break;
            case Kind::KeywordOnly:
                if (!star) {
                    params += "*, ";
                    star = true;
                }
                params += p.name;
                break;
            case Kind::VarKeyword: params += "**" + p.name; break;
        }
    }
    std::string source = std::string(flavor == Flavor::Function ? "def " : "async def ") + def.name + "(" + params +
                         "):\n    " + (flavor == Flavor::AsyncGenerator ? "yield\n" : "pass\n");
    py::dict ns;
    py::object builtins = import("builtins");
    py::object compiled = builtins.attr("compile")(source, "<" + std::string(py::str(module.attr("__name__"))) + ">",
                                                   "exec");
    builtins.attr("exec")(compiled, ns);
    py::object code = ns[def.name.c_str()].attr("__code__");
    return code.attr("replace")(py::arg("co_qualname") = qualname);
}

template <class R>
constexpr Flavor flavor_of() {
    if constexpr (std::is_same_v<R, Coro>) return Flavor::Coroutine;
    else if constexpr (std::is_same_v<R, AsyncGen>) return Flavor::AsyncGenerator;
    else return Flavor::Function;
}

template <class R, fixed_string... Names>
py::object new_function(py::handle module, FunctionDef def, R (*body)(Args<Names...>)) {
    static_assert(std::is_same_v<R, Coro> || std::is_same_v<R, AsyncGen> || std::is_base_of_v<py::handle, R>,
                  "a body returns bridge::Coro, bridge::AsyncGen or a pybind11 object");
    constexpr Flavor flavor = flavor_of<R>();
    const std::string qualname = def.qualname.empty() ? def.name : def.qualname;
    py::object inspect = import("inspect");
    py::object parameter_class = inspect.attr("Parameter"), signature_class = inspect.attr("Signature");
    py::list parameters;
    py::list defaults;
    py::dict kwdefaults, annotations;
    for (const Param& p : def.params) {
        static const char* const kinds[] = {"POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY", "VAR_KEYWORD"};
        py::dict options;
        if (p.default_value) {
            options["default"] = p.default_value;
            if (p.kind == Kind::KeywordOnly) kwdefaults[p.name.c_str()] = p.default_value;
            else defaults.append(p.default_value);
        }
        if (p.annotation) {
            options["annotation"] = p.annotation;
            annotations[p.name.c_str()] = p.annotation;
        }
        parameters.append(parameter_class(p.name, parameter_class.attr(kinds[static_cast<int>(p.kind)]), **options));
    }
    py::dict sig_options;
    if (def.returns) {
        sig_options["return_annotation"] = def.returns;
        annotations["return"] = def.returns;
    }
    py::object signature = signature_class(parameters, **sig_options);
    py::object code = stub_code(def, qualname, flavor, module);

    PyTypeObject* type = function_type();
    auto* f = reinterpret_cast<FunctionObject*>(type->tp_alloc(type, 0));
    if (!f) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    if constexpr (sizeof...(Names) == 0) f->vectorcall = function_vectorcall_no_params<R, Args<>>;
    else f->vectorcall = function_vectorcall<R, Args<Names...>>;
    f->name = py::str(def.name).release().ptr();
    f->qualname = py::str(qualname).release().ptr();
    f->module = py::object(module.attr("__name__")).release().ptr();
    f->doc = def.doc ? py::str(def.doc).release().ptr() : Py_NewRef(Py_None);
    f->code = code.release().ptr();
    f->defaults = defaults.empty() ? Py_NewRef(Py_None) : py::tuple(defaults).release().ptr();
    f->kwdefaults = kwdefaults.empty() ? Py_NewRef(Py_None) : kwdefaults.release().ptr();
    f->annotations = annotations.release().ptr();
    f->signature = signature.release().ptr();
    f->globals = py::object(module.attr("__dict__")).release().ptr();
    f->sig = new Signature(std::move(def.params));
    f->body = reinterpret_cast<void*>(body);
    record_origin(f->qualname, f->globals, def.where);
    return result;
}

}  // namespace detail

template <class D, class R, class A>
requires detail::is_def<D>
py::object make_function(py::handle module, const D& definition, R (*body)(A), std::string qualname) {
    static_assert(std::is_same_v<A, typename D::Args>,
                  "bridge::make_function: the body's Args are not the parameters of its definition");
    std::vector<detail::Param> params;
    for (const detail::ParamSpec& p : definition.params) params.push_back(detail::to_param(p));
    detail::FunctionDef made{
        .name = definition.name,
        .qualname = std::move(qualname),
        .params = std::move(params),
        .doc = definition.docstring,
        .returns = definition.return_annotation ? py::str(definition.return_annotation) : py::object(),
        .where = definition.where};
    return detail::new_function(module, std::move(made), body);
}

}  // namespace bridge
