// tavrelin_core.exception.fault_types: the typed errors of the system.
//
// TavrelinException and its five subclasses carry a status code, a message (also the
// exception's only argument and its text) and a structured detail in `errors`.
#include <bridge/bridge.hpp>

namespace py = pybind11;
using bridge::arg;
using bridge::ArgsOf;
using bridge::kwarg;

namespace {

// super(<cls>, self).__init__(code=..., message=..., errors=...)
void init_base(py::handle cls, py::handle self, long code, py::handle message, py::handle errors) {
    // Looks up `__init__` past `cls` in the MRO of `self`. For each of the five subclasses this
    // reaches `TavrelinException.__init__`, which takes code, message and errors by keyword.
    py::object init = bridge::getattr<"__init__">(bridge::super(cls, self));
    bridge::call(init, {},
                 {bridge::kw<"code">(py::int_(code)), bridge::kw<"message">(message), bridge::kw<"errors">(errors)});
}

// TavrelinException.__init__
constexpr auto tavrelin_init_def = bridge::def("__init__", arg<"self">(), kwarg<"code">().integer().ann("int"),
                                               kwarg<"message">().str().ann("str"),
                                               kwarg<"errors">().def_none().ann("Any"));
// Sets the three attributes first, then hands only the stored message to `Exception.__init__`. The
// result is `args == (message,)` and `str(exc) == message`, while code and errors live only as
// attributes.
py::object tavrelin_init(ArgsOf<tavrelin_init_def> a) {
    py::handle self = a.get<"self">();
    bridge::setattr<"code">(self, a.get<"code">());
    bridge::setattr<"errors">(self, a.get<"errors">());
    bridge::setattr<"message">(self, a.get<"message">());
    py::object message = bridge::getattr<"message">(self);
    bridge::call(bridge::getattr<"__init__">(bridge::super(bridge::global<"TavrelinException">(), self)), {message});
    return py::none();
}

// {"field": fields, "message": errors}, without "message" when errors is empty.
py::dict field_detail(py::handle fields, py::handle errors) {
    py::dict d;
    d["field"] = fields;
    d["message"] = errors;
    // Any falsy errors value (None, "", empty list) drops the key. For example,
    // `field_detail("name", None)` gives `{"field": "name"}`, and `field_detail("name", "bad")`
    // gives `{"field": "name", "message": "bad"}`.
    if (!bridge::truthy(errors)) PyDict_DelItemString(d.ptr(), "message");
    return d;
}

// Empty or None fields return errors unchanged, which may be None. A single field name gives one
// dict. A sequence of fields is paired with the messages by position, or kept whole when the
// counts differ. For example, `["a","b"]` with `["x","y"]` gives
// `[{"field":"a","message":"x"},{"field":"b","message":"y"}]`.
py::object valid_detail(py::handle fields, py::handle errors) {
    if (!bridge::truthy(fields)) return py::reinterpret_borrow<py::object>(errors);
    if (PyUnicode_Check(fields.ptr())) return field_detail(fields, errors);

    py::object messages = bridge::truthy(errors) ? py::reinterpret_borrow<py::object>(errors) : py::str("");
    // A lone string counts as one message, not as its characters. Without this, `fields=["a","b"]`
    // with `errors="xy"` would pair "x" and "y". Falsy errors become `("",)`, so `["a"]` with None
    // gives `[{"field":"a","message":""}]`.
    if (PyUnicode_Check(messages.ptr())) messages = py::make_tuple(messages);
    // Counts differ, so the whole list of fields goes into one dict. For example, `["a","b"]` with
    // `"x"` gives `{"field":["a","b"],"message":"x"}`.
    if (py::len(fields) != py::len(messages)) return field_detail(fields, errors);

    py::list detail;
    py::iterator m = py::iter(messages);
    for (py::handle f : fields) {
        py::handle text = *m;
        ++m;
        // Each paired message must be None or str. Otherwise the call fails with, for example,
        // "Expected str, got int".
        if (!text.is_none() && !PyUnicode_Check(text.ptr())) {
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(text.ptr())->tp_name);
            throw py::error_already_set();
        }
        py::dict item;
        item["field"] = f;
        item["message"] = text;
        detail.append(item);
    }
    return detail;
}

// ValidError.__init__
constexpr auto valid_init_def = bridge::def("__init__", arg<"self">(),
                                            kwarg<"message">().str().or_none().def_none().ann("str"),
                                            kwarg<"fields">().def_none().ann("Union[list[str], str]"),
                                            kwarg<"errors">().def_none().ann("Union[list[str], str]"));
py::object valid_init(ArgsOf<valid_init_def> a) {
    py::handle message = a.get<"message">();
    // None or an empty message falls back to the default text. The code is 422, and errors is
    // reshaped by `valid_detail` before the base sees it.
    py::object text = bridge::truthy(message) ? py::reinterpret_borrow<py::object>(message) : py::str("验证失败");
    py::object detail = valid_detail(a.get<"fields">(), a.get<"errors">());
    init_base(bridge::global<"ValidError">(), a.get<"self">(), 422, text, detail);
    return py::none();
}

// AuthError.__init__
constexpr auto auth_init_def = bridge::def("__init__", arg<"self">(), arg<"message">().str().ann("str"),
                                           arg<"errors">().def_none().ann("Any"));
py::object auth_init(ArgsOf<auth_init_def> a) {
    // An empty message falls back to the default text, with code 401. Errors are passed through
    // untouched.
    py::object text = bridge::truthy(a.get<"message">()) ? a.ref<"message">() : py::str("非法访问，未登录或授权过期");
    init_base(bridge::global<"AuthError">(), a.get<"self">(), 401, text, a.get<"errors">());
    return py::none();
}

// PermError.__init__
constexpr auto perm_init_def = bridge::def("__init__", arg<"self">(), arg<"message">().str().ann("str"),
                                           arg<"errors">().def_none().ann("Any"));
py::object perm_init(ArgsOf<perm_init_def> a) {
    // Status 403. The message is passed as given, even when empty.
    init_base(bridge::global<"PermError">(), a.get<"self">(), 403, a.get<"message">(), a.get<"errors">());
    return py::none();
}

// ServiceError.__init__
constexpr auto service_init_def = bridge::def("__init__", arg<"self">(), kwarg<"message">().str().ann("str"),
                                              kwarg<"errors">().def_none().ann("Any"));
py::object service_init(ArgsOf<service_init_def> a) {
    // Status 500. The message is passed as given.
    init_base(bridge::global<"ServiceError">(), a.get<"self">(), 500, a.get<"message">(), a.get<"errors">());
    return py::none();
}

// DataNotFoundException.__init__
constexpr auto not_found_init_def = bridge::def(
    "__init__", arg<"self">(), kwarg<"message">().str().def("数据未找到").ann("str"),
    kwarg<"model_class">().str().or_none().def_none().ann("Optional[str]"),
    kwarg<"primary_id">().integer().or_none().def_none().ann("Optional[int]"),
    kwarg<"primary_field">().def_none().ann("Union[str, List[str], None]"));
py::object not_found_init(ArgsOf<not_found_init_def> a) {
    // All three keys are always present and hold None when not supplied. The message defaults to
    // its own text, and the code is 404.
    py::dict detail;
    detail["model_class"] = a.get<"model_class">();
    detail["primary_field"] = a.get<"primary_field">();
    detail["primary_id"] = a.get<"primary_id">();
    init_base(bridge::global<"DataNotFoundException">(), a.get<"self">(), 404, a.get<"message">(), detail);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(fault_types, m) {
    m.doc() =
        "The typed errors of the library: ``TavrelinException`` and five subclasses, each with an HTTP "
        "status ``code``, a user-facing ``message`` and a structured ``errors`` payload.";
    bridge::init_module(m);
    // Binds the typing names used in the parameter annotations of this module.
    for (const char* name : {"Optional", "Any", "Union", "List"}) bridge::bind_from(m, "typing", name);

    // The base derives from `Exception`, so every class here can be raised and caught. Each
    // subclass adds only its own `__init__`, which fixes the status code.
    py::object base = bridge::new_class(
        m, "TavrelinException", {py::handle(PyExc_Exception)},
        {bridge::Methods(m, "TavrelinException").method(tavrelin_init_def, tavrelin_init)});
    bridge::new_class(m, "ValidError", {base}, {bridge::Methods(m, "ValidError").method(valid_init_def, valid_init)});
    bridge::new_class(m, "AuthError", {base}, {bridge::Methods(m, "AuthError").method(auth_init_def, auth_init)});
    bridge::new_class(m, "PermError", {base}, {bridge::Methods(m, "PermError").method(perm_init_def, perm_init)},
                      " 自定义 权限异常 ");
    bridge::new_class(m, "ServiceError", {base},
                      {bridge::Methods(m, "ServiceError").method(service_init_def, service_init)}, " 自定义 服务异常 ");
    bridge::new_class(m, "DataNotFoundException", {base},
                      {bridge::Methods(m, "DataNotFoundException").method(not_found_init_def, not_found_init)},
                      "自定义项目未找到异常");
}
