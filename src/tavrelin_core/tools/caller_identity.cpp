// tavrelin_core.tools.caller_identity: who is calling, per request.
//
// The identity lives in a context variable, so every request task sees only the one bound in
// its own context. The authentication layer binds it; tenant-aware code reads it.
#include <bridge/bridge.hpp>

namespace py = pybind11;
using bridge::arg;
using bridge::ArgsOf;

namespace {

// Detail text of the HTTP 401 that get_caller_identity raises when nothing is bound in the current
// context.
constexpr const char* kUnboundDetail =
    "多租户模式:未设置用户或租户信息 (租户源自登录用户，多租户模式下 auth=false 的路由也会该异常)";

// CallerIdentity.__init__
constexpr auto identity_init_def = bridge::def("__init__", arg<"self">(),
                                               arg<"username">().str().or_none().def_none().ann("Optional[str]"),
                                               arg<"tenant_id">().integer().or_none().def_none().ann("Optional[int]"),
                                               arg<"tenant_enabled">().def_none().ann("Optional[bool]"));
// username and tenant_id are stored exactly as passed. tenant_enabled falls back to
// AppConfig.auth.tenant.enabled only when the argument is None, and the config is read each time
// an instance is built.
py::object identity_init(ArgsOf<identity_init_def> a) {
    py::handle self = a.get<"self">();
    bridge::setattr<"username">(self, a.get<"username">());
    bridge::setattr<"tenant_id">(self, a.get<"tenant_id">());
    if (a.get<"tenant_enabled">().is_none()) {
        py::object auth = bridge::getattr<"auth">(bridge::global<"AppConfig">());
        bridge::setattr<"tenant_enabled">(self, bridge::getattr<"enabled">(bridge::getattr<"tenant">(auth)));
    } else {
        bridge::setattr<"tenant_enabled">(self, a.get<"tenant_enabled">());
    }
    // This runs after both branches, so tenant_id is cleared whenever tenant handling ends up
    // falsy, whether passed in or taken from config. For example, CallerIdentity("a", 5, False)
    // ends with tenant_id None.
    if (!bridge::truthy(bridge::getattr<"tenant_enabled">(self))) bridge::setattr<"tenant_id">(self, py::none());
    return py::none();
}

// The bound identity, or HTTP 401 raised while handling the LookupError.
constexpr auto get_identity_def = bridge::def("get_caller_identity").returns("CallerIdentity");
py::object get_identity(ArgsOf<get_identity_def>) {
    py::object var = bridge::global<"caller_identity">();
    // When the global is an exact ContextVar, PyContextVar_Get with no default gives a new
    // reference, or null without an error when unbound. Null falls through to the .get() call
    // below, which raises LookupError. Any other object stored under the name is read only through
    // its own get method.
    if (PyContextVar_CheckExact(var.ptr())) {
        PyObject* value = nullptr;
        if (PyContextVar_Get(var.ptr(), nullptr, &value) < 0) throw py::error_already_set();
        if (value) return py::reinterpret_steal<py::object>(value);
    }
    try {
        return bridge::call_method<"get">(var);
    } catch (py::error_already_set& e) {
        // Errors other than LookupError propagate unchanged.
        if (!e.matches(PyExc_LookupError)) throw;
        py::object lookup_error = e.value();
        py::object http;
        try {
            // If building the HTTPException fails, that failure is raised with the LookupError
            // instead of the 401.
            http = bridge::call(
                bridge::global<"HTTPException">(), {},
                {bridge::kw<"status_code">(py::int_(401)), bridge::kw<"detail">(py::str(kUnboundDetail))});
        } catch (py::error_already_set& failed) { bridge::raise(failed.value(), lookup_error); }
        bridge::raise(http, lookup_error);
    }
}

// Binds it in the current context; the token is dropped.
constexpr auto set_identity_def = bridge::def("set_caller_identity", arg<"user_info">().ann("CallerIdentity"));
// The binding is made in the current context only. Tasks created from this context afterwards copy
// it, while tasks created before do not see it.
py::object set_identity(ArgsOf<set_identity_def> a) {
    py::object var = bridge::global<"caller_identity">();
    bridge::call_method<"set">(var, {a.get<"user_info">()});
    return py::none();
}

}  // namespace

PYBIND11_MODULE(caller_identity, m) {
    m.doc() =
        "The caller identity of a request: ``CallerIdentity`` held in a context variable, bound by the "
        "authentication layer with ``set_caller_identity`` and read with ``get_caller_identity``.";
    bridge::init_module(m);
    bridge::bind_from(m, "contextvars", "ContextVar");
    bridge::bind_from(m, "typing", "Optional");
    bridge::bind_from(m, "fastapi", "HTTPException");
    bridge::bind_from(m, "tavrelin_core.config.app_config", "AppConfig");

    bridge::new_class(m, "CallerIdentity", {bridge::object_class()},
                      {bridge::Methods(m, "CallerIdentity").method(identity_init_def, identity_init)},
                      "调用者身份: 用户名、租户 id 与多租户开关");

    // The variable is created once at import with no default, so get_caller_identity fails until
    // set_caller_identity has run in the same context.
    m.attr("caller_identity") = bridge::call(m.attr("ContextVar"), {py::str("user_info")});

    m.attr("get_caller_identity") = bridge::make_function(m, get_identity_def, get_identity);
    m.attr("set_caller_identity") = bridge::make_function(m, set_identity_def, set_identity);
}
