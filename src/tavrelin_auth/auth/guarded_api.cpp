// tavrelin_auth.auth.guarded_api: the permission-aware router.
//
// GuardedApi extends FastAPI's APIRouter. Registering a route with authentication on puts the
// current-user dependency, a role check and a permission check behind the route's own
// dependencies, records a data rule per check and collects the default permission rules of the
// router's default role. At request time each check takes the data rule recorded for the route
// that the request matched and asks the permission service; a check that finds no rule, or gets
// a false answer, refuses (PermError). Routes added otherwise (add_api_route, websockets) get no
// checks.
#include <bridge/bridge.hpp>

namespace py = pybind11;
using bridge::Args;
using bridge::arg;
using bridge::AsyncGen;
using bridge::concat;
using bridge::Coro;
using bridge::format;
using bridge::kwarg;

namespace {

constexpr const char* kNoSessionConfig = "使用GuardedApi.get_async_session,构造函数必须设置 db_config_name";
constexpr const char* kNoRule = "无权访问: 没有与请求匹配的权限规则";
constexpr const char* kClassDoc =
    "A FastAPI ``APIRouter`` whose routes check the caller's role and permission.\n\n"
    "Routes registered through ``api_route`` or the five verbs (``get``, ``post``, ``put``, ``patch``,\n"
    "``delete``) get the current-user dependency, a role check and a permission check for the role, policy\n"
    "object and action in force, each judged by the data rule recorded for that very route. Routes added\n"
    "any other way are not guarded, also on a router built with ``auth_role``: ``add_api_route(...)`` and\n"
    "websocket routes answer anonymous callers.";

// ---------------------------------------------------------------- small helpers

// kwargs.get(name), as a new reference or none.
py::object get_item(py::handle mapping, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), name);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<py::object>(v) : py::none();
}

[[noreturn]] void refuse(py::handle message) { bridge::raise(bridge::call(bridge::global<"PermError">(), {message})); }

py::object depends(py::handle callable) { return bridge::call(bridge::global<"Depends">(), {callable}); }

py::object super_of(py::handle self) { return bridge::super(bridge::global<"GuardedApi">(), self); }

// The interpreter's name for a callable in call errors: "module.Qualname()".
py::object function_text(py::handle f) {
    PyObject* qualname = nullptr;
    if (PyObject_GetOptionalAttr(f.ptr(), bridge::id<"__qualname__">(), &qualname) < 0) throw py::error_already_set();
    if (!qualname) return py::str(f);
    py::object q = py::reinterpret_steal<py::object>(qualname);
    PyObject* module = nullptr;
    if (PyObject_GetOptionalAttr(f.ptr(), bridge::id<"__module__">(), &module) < 0) throw py::error_already_set();
    py::object mod = py::reinterpret_steal<py::object>(module);
    if (mod && !mod.is_none() && !bridge::equal(mod, py::str("builtins"))) return concat({mod, py::str("."), q, py::str("()")});
    return concat({q, py::str("()")});
}

// ---------------------------------------------------------------- registration

// GuardedApi.__init__
py::object router_init(Args<"self", "default_role", "auth_role", "auth_obj", "auth_act", "db_config_name",
                            "mete_config", "args", "kwargs"> a) {
    py::handle self = a.get<"self">();
    py::object base_init = bridge::getattr<"__init__">(super_of(self));
    bridge::steal(PyObject_Call(base_init.ptr(), a.get<"args">().ptr(), a.get<"kwargs">().ptr()));
    bridge::setattr<"default_role">(self, a.get<"default_role">());
    bridge::setattr<"auth_role">(self, a.get<"auth_role">());
    bridge::setattr<"auth_obj">(self, a.get<"auth_obj">());
    bridge::setattr<"auth_act">(self, a.get<"auth_act">());
    bridge::setattr<"db_config">(self, a.get<"db_config_name">());

    py::handle settings = a.get<"mete_config">();
    if (bridge::truthy(settings)) {
        py::object engine_name = bridge::getattr<"EngineName">(settings);
        if (bridge::truthy(engine_name)) bridge::setattr<"db_config">(self, engine_name);
        py::object path = bridge::getattr<"RouterPath">(settings);
        if (bridge::truthy(path)) {
            const bool rooted = bridge::truthy(bridge::call_method<"startswith">(path, {py::str("/")}));
            bridge::setattr<"prefix">(self, rooted ? path : concat({py::str("/"), format(path)}));
        }
        py::object tags = bridge::getattr<"RouterTags">(settings);
        if (bridge::truthy(tags)) bridge::setattr<"tags">(self, bridge::steal(PySequence_List(tags.ptr())));
    }
    bridge::setattr<"data_rules">(self, py::list());
    return py::none();
}

// Replaces the router's role, object or action when the route names a non-empty one.
void take_if_named(py::handle self, PyObject* name, py::handle value) {
    if (bridge::truthy(value) && PyObject_SetAttr(self.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// Which rule each check's marker stands for. api_route makes a new Depends marker per check and
// registration; FastAPI keeps that very object in the route's dependencies (it copies the list,
// never the markers, also for included routers), so the matched route leads back to its rules.
// Markers compare by their fields, so both maps are keyed by identity; each holds its markers and
// rules for the process, which keeps every key's object, and so its id, alive.
PyObject* rule_of_marker = nullptr;  // id(marker) -> (marker, rule)
PyObject* route_rules = nullptr;     // id(rule) -> rule, for every rule that a marker stands for

py::object identity(py::handle o) { return bridge::steal(PyLong_FromVoidPtr(o.ptr())); }

// The methods a registration's rules are recorded for, in an order that is the same in every run:
// the caller's for a sequence, sorted for a set, GET when none is given (as the framework takes
// it). An iterable that is no sequence is read here, once, and its list goes to the base router too.
py::object rule_methods(py::handle kwargs) {
    py::object given = get_item(kwargs, bridge::id<"methods">());
    if (given.is_none()) return py::list(py::make_tuple("GET"));
    py::object methods = bridge::steal(PySequence_List(given.ptr()));
    if (PyAnySet_Check(given.ptr())) {
        if (PyList_Sort(methods.ptr()) < 0) throw py::error_already_set();
    } else if (!PySequence_Check(given.ptr()) &&
               PyDict_SetItem(kwargs.ptr(), bridge::id<"methods">(), methods.ptr()) < 0) {
        throw py::error_already_set();
    }
    return methods;
}

// Records the rule of one check through the router's add_auth_data_rule (a subclass may override
// it) and links the check's marker to the one rule that the call appended to data_rules.
void add_data_rule(py::handle self, py::handle path, py::handle kwargs, py::handle methods, py::handle marker) {
    py::object copy = bridge::steal(PyDict_Copy(kwargs.ptr()));
    if (PyDict_SetItem(copy.ptr(), bridge::id<"methods">(), methods.ptr()) < 0) throw py::error_already_set();
    py::object rules = bridge::getattr<"data_rules">(self);
    const Py_ssize_t before = PyList_Check(rules.ptr()) ? PyList_GET_SIZE(rules.ptr()) : -1;
    py::object add = bridge::getattr<"add_auth_data_rule">(self);
    bridge::steal(PyObject_Call(add.ptr(), py::make_tuple(path).ptr(), copy.ptr()));
    if (before < 0 || bridge::getattr<"data_rules">(self).ptr() != rules.ptr() ||
        PyList_GET_SIZE(rules.ptr()) != before + 1)
        return;  // no single rule appended: the check has no rule of its own
    py::handle rule = PyList_GET_ITEM(rules.ptr(), before);
    if (PyDict_SetItem(rule_of_marker, identity(marker).ptr(), py::make_tuple(marker, rule).ptr()) < 0 ||
        PyDict_SetItem(route_rules, identity(rule).ptr(), rule.ptr()) < 0)
        throw py::error_already_set();
}

// GuardedApi.api_route and each verb; route_params() declares them.
using RouteArgs = Args<"self", "path", "auth", "auth_role", "auth_obj", "auth_act", "kwargs">;

py::object api_route(RouteArgs a) {
    py::handle self = a.get<"self">(), path = a.get<"path">(), auth = a.get<"auth">(), kwargs = a.get<"kwargs">();
    take_if_named(self, bridge::id<"auth_role">(), a.get<"auth_role">());
    take_if_named(self, bridge::id<"auth_obj">(), a.get<"auth_obj">());
    take_if_named(self, bridge::id<"auth_act">(), a.get<"auth_act">());

    // FastAPI's own head/options/trace pass dependencies=None: that is no dependencies.
    py::object given = get_item(kwargs, bridge::id<"dependencies">());
    py::object dependencies = given.is_none() ? py::list() : bridge::steal(PySequence_List(given.ptr()));

    if (bridge::truthy(auth)) {
        dependencies.attr("append")(depends(bridge::getattr<"_get_current_user">(self)));
        py::object methods;  // read once, for the first rule
        auto rule_methods_once = [&]() -> py::handle {
            if (!methods) methods = rule_methods(kwargs);
            return methods;
        };
        py::object role = bridge::getattr<"auth_role">(self);
        if (bridge::truthy(role)) {
            py::object marker = depends(bridge::getattr<"_role_checker">(self));
            dependencies.attr("append")(marker);
            add_data_rule(self, path, kwargs, rule_methods_once(), marker);
            py::object summary = get_item(kwargs, bridge::id<"summary">());
            py::object text = bridge::truthy(summary) ? format(summary) : py::str("");
            py::object suffixed = concat({text, py::str("（必须拥有 "), format(role), py::str(" 角色）")});
            if (PyDict_SetItem(kwargs.ptr(), bridge::id<"summary">(), suffixed.ptr()) < 0) throw py::error_already_set();
        }
        if (bridge::truthy(bridge::getattr<"auth_obj">(self)) && bridge::truthy(bridge::getattr<"auth_act">(self))) {
            py::object marker = depends(bridge::getattr<"_permission_checker">(self));
            dependencies.attr("append")(marker);
            add_data_rule(self, path, kwargs, rule_methods_once(), marker);
        }
    }
    if (PyDict_SetItem(kwargs.ptr(), bridge::id<"dependencies">(), dependencies.ptr()) < 0) throw py::error_already_set();

    py::object base_route = bridge::getattr<"api_route">(super_of(self));
    return bridge::steal(PyObject_Call(base_route.ptr(), py::make_tuple(path).ptr(), kwargs.ptr()));
}

py::object add_auth_data_rule(Args<"self", "path", "kwargs"> a) {
    py::handle self = a.get<"self">(), path = a.get<"path">(), kwargs = a.get<"kwargs">();
    py::object methods = get_item(kwargs, bridge::id<"methods">());
    py::object method = bridge::steal(PyObject_GetItem(methods.ptr(), py::int_(0).ptr()));
    py::object rule_class = bridge::global<"AuthDataRule">();
    py::object full_path = bridge::steal(PyNumber_Add(bridge::getattr<"prefix">(self).ptr(), path.ptr()));
    py::object pattern = bridge::call_method<"convert_path_to_regex">(rule_class, {full_path});
    py::object rule = bridge::call(rule_class, {},
                                   {bridge::kw<"method">(method), bridge::kw<"pattern">(pattern),
                                    bridge::kw<"data_role">(bridge::getattr<"auth_role">(self)),
                                    bridge::kw<"data_act">(bridge::getattr<"auth_act">(self)),
                                    bridge::kw<"data_obj">(bridge::getattr<"auth_obj">(self))});
    bridge::call_method<"append">(bridge::getattr<"data_rules">(self), {rule});

    py::object role = bridge::getattr<"default_role">(self);
    py::object obj = bridge::getattr<"auth_obj">(self);
    py::object act = bridge::getattr<"auth_act">(self);
    if (!bridge::truthy(role) || !bridge::truthy(obj) || !bridge::truthy(act)) return py::none();

    // One table for the process: always GuardedApi's, also for routers of a subclass.
    py::object rules = bridge::getattr<"permission_rules">(bridge::global<"GuardedApi">());
    auto entry = [](py::handle mapping, py::handle key, auto make) {
        const int found = PySequence_Contains(mapping.ptr(), key.ptr());
        if (found < 0) throw py::error_already_set();
        if (!found && PyObject_SetItem(mapping.ptr(), key.ptr(), make().ptr()) < 0) throw py::error_already_set();
        return bridge::steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
    };
    py::object objects = entry(rules, role, [] { return py::dict(); });
    py::object actions = entry(objects, obj, [] { return py::list(); });
    const int listed = PySequence_Contains(actions.ptr(), act.ptr());
    if (listed < 0) throw py::error_already_set();
    if (!listed) bridge::call_method<"append">(actions, {act});
    return py::none();
}

// GuardedApi.get/post/put/patch/delete: api_route for one method.
template <bridge::fixed_string Method>
py::object verb(RouteArgs a) {
    py::handle self = a.get<"self">(), kwargs = a.get<"kwargs">();
    py::object route = bridge::getattr<"api_route">(self);
    const int doubled = PyDict_Contains(kwargs.ptr(), bridge::id<"methods">());
    if (doubled < 0) throw py::error_already_set();
    if (doubled) {
        PyErr_Format(PyExc_TypeError, "%S got multiple values for keyword argument 'methods'", function_text(route).ptr());
        throw py::error_already_set();
    }
    py::list methods;
    methods.append(py::str(Method.text));
    py::dict keywords;
    keywords["auth"] = a.get<"auth">();
    keywords["auth_role"] = a.get<"auth_role">();
    keywords["methods"] = methods;
    keywords["auth_obj"] = a.get<"auth_obj">();
    keywords["auth_act"] = a.get<"auth_act">();
    if (PyDict_Update(keywords.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
    return bridge::steal(PyObject_Call(route.ptr(), py::make_tuple(a.get<"path">()).ptr(), keywords.ptr()));
}

// ---------------------------------------------------------------- request time

// The route that FastAPI matched for the request (scope["route"]: the router's own route object,
// also when the router is included in others), or None for a request that matched none.
py::object matched_route(py::handle request) {
    PyObject* scope = nullptr;
    if (PyObject_GetOptionalAttr(request.ptr(), bridge::id<"scope">(), &scope) < 0) throw py::error_already_set();
    if (!scope) return py::none();
    py::object owned = bridge::steal(scope);
    PyObject* route = nullptr;
    if (PyMapping_GetOptionalItem(scope, bridge::id<"route">(), &route) < 0) throw py::error_already_set();
    return route ? bridge::steal(route) : py::none();
}

// Whether `rules` holds `rule` itself (not an equal one).
bool holds(py::handle rules, py::handle rule) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rules.ptr()); ++i)
        if (PyList_GET_ITEM(rules.ptr(), i) == rule.ptr()) return true;
    return false;
}

// The rule of one of the route's own checks, when `data_rules` holds it. The route's own checks
// come last in its dependencies, behind the caller's, which may repeat another route's markers.
py::object own_rule(py::handle route, py::handle data_rules) {
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttr(route.ptr(), bridge::id<"dependencies">(), &found) < 0) throw py::error_already_set();
    if (!found) return py::none();
    py::object markers = bridge::steal(PySequence_Tuple(bridge::steal(found).ptr()));
    for (Py_ssize_t i = PyTuple_GET_SIZE(markers.ptr()); i-- > 0;) {
        PyObject* link = PyDict_GetItemWithError(rule_of_marker, identity(PyTuple_GET_ITEM(markers.ptr(), i)).ptr());
        if (!link && PyErr_Occurred()) throw py::error_already_set();
        if (!link) continue;
        py::object rule = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(link, 1));
        if (holds(data_rules, rule)) return rule;
    }
    return py::none();
}

// Methods compare without regard to case: FastAPI serves a route registered with "get".
bool same_method(py::handle method, py::handle rule) {
    py::object own = bridge::getattr<"method">(rule);
    if (PyUnicode_Check(method.ptr()) && PyUnicode_Check(own.ptr()))
        return bridge::equal(bridge::call_method<"upper">(method), bridge::call_method<"upper">(own));
    return bridge::equal(method, own);
}

// get_data_rule_from_request(*, request, data_rules): for a request that FastAPI matched to a
// route, the rule recorded for that very route; failing that, and for a request without a route
// (one built by hand), the first rule of the request's method whose pattern is found in its path,
// among the rules of no route when a route was matched (rules recorded by a direct
// add_auth_data_rule call). Another route's rule never judges a matched request.
py::object first_rule(py::handle request, py::handle data_rules) {
    py::object route = matched_route(request);
    const bool matched = !route.is_none();
    if (matched) {
        py::object own = own_rule(route, data_rules);
        if (!own.is_none()) return own;
    }
    py::object path = bridge::getattr<"path">(bridge::getattr<"url">(request));
    py::object method = bridge::getattr<"method">(request);
    PyObject* rules = data_rules.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rules); ++i) {
        py::object rule = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(rules, i));
        if (matched) {
            const int bound = PyDict_Contains(route_rules, identity(rule).ptr());
            if (bound < 0) throw py::error_already_set();
            if (bound) continue;
        }
        if (!same_method(method, rule)) continue;
        if (bridge::truthy(bridge::call_method<"search">(bridge::getattr<"pattern">(rule), {path}))) return rule;
    }
    return py::none();
}

py::object find_rule(Args<"request", "data_rules"> a) {
    return first_rule(a.get<"request">(), a.get<"data_rules">());
}

// The module's own look-up function, to recognise it when the module name still holds it.
PyObject* own_find_rule = nullptr;

// The rule a check asks about, through the module's get_data_rule_from_request (which a host
// may replace); a request that no rule of the router covers is refused.
py::object rule_for(py::handle self, py::handle request) {
    py::object find = bridge::global<"get_data_rule_from_request">();
    py::object rules = bridge::getattr<"data_rules">(self);
    py::object rule = find.ptr() == own_find_rule && PyList_CheckExact(rules.ptr())
                          ? first_rule(request, rules)  // the same call, without re-binding its keywords
                          : bridge::call(find, {}, {bridge::kw<"request">(request), bridge::kw<"data_rules">(rules)});
    if (rule.is_none()) refuse(py::str(kNoRule));
    return rule;
}

// GuardedApi._get_current_user: resolving the user is its whole effect.
Coro current_user(Args<"self", "user">) { co_return py::none(); }

// GuardedApi._role_checker and _permission_checker; check_params() declares them.
using CheckArgs = Args<"self", "request", "permission_service", "user">;

Coro role_checker(CheckArgs a) {
    py::object rule = rule_for(a.get<"self">(), a.get<"request">());
    // has_role(user.name, rule.data_role), read in that order
    py::object has_role = bridge::getattr<"has_role">(a.get<"permission_service">());
    py::object name = bridge::getattr<"name">(a.get<"user">());
    py::object role = bridge::getattr<"data_role">(rule);
    py::object asking = bridge::call(has_role, {name, role});
    py::object answer = co_await asking;
    if (!bridge::truthy(answer)) refuse(concat({py::str("无权访问: 必须拥有 "), format(role), py::str(" 角色")}));
    co_return answer;
}

Coro permission_checker(CheckArgs a) {
    py::object rule = rule_for(a.get<"self">(), a.get<"request">());
    // has_permission(user.username, rule.data_obj, rule.data_act), read in that order
    py::object has_permission = bridge::getattr<"has_permission">(a.get<"permission_service">());
    py::object username = bridge::getattr<"username">(a.get<"user">());
    py::object obj = bridge::getattr<"data_obj">(rule);
    py::object act = bridge::getattr<"data_act">(rule);
    py::object answer = bridge::call(has_permission, {username, obj, act});
    if (bridge::is_awaitable(answer)) {
        py::object pending = std::move(answer);
        answer = co_await pending;
    }
    if (!bridge::truthy(answer))
        refuse(concat({py::str("无权访问: 没有 "), format(obj), py::str(" 的 "), format(act), py::str(" 权限")}));
    co_return answer;
}

// GuardedApi.get_async_session: one session of the router's database configuration, open while
// the request is handled.
AsyncGen session_dependency(Args<"self"> a) {
    py::object config = bridge::getattr<"db_config">(a.get<"self">());
    if (!bridge::truthy(config)) {
        py::object error = bridge::call(bridge::global<"ServiceError">(), {},
                                        {bridge::kw<"message">(py::str(kNoSessionConfig))});
        bridge::raise(error);
    }
    py::object service = bridge::call(bridge::global<"AsyncSessionService">(), {});
    bridge::AsyncWith with(bridge::call_method<"get_session">(service, {config}));
    py::object entering = with.enter();
    py::object session = co_await entering;
    try {
        co_yield session;
    } catch (py::error_already_set& e) {
        with.keep(std::move(e));
    }
    py::object leaving = with.exit();
    py::object suppress = co_await leaving;
    with.end(suppress);
}

// ---------------------------------------------------------------- the class

// (self, path, *, auth=True, auth_role=None, auth_obj=None, auth_act=None, **kwargs)
std::vector<bridge::Param> route_params() {
    std::vector<bridge::Param> params = {arg("path").str().ann("str")};
    params.push_back(kwarg("auth").def(py::bool_(true)).ann("bool"));
    for (const char* name : {"auth_role", "auth_obj", "auth_act"})
        params.push_back(kwarg(name).str().or_none().def_none().ann("Optional[str]"));
    params.push_back(bridge::star_kwargs("kwargs"));
    return params;
}

// The parameters of both checks: the request, then the permission service and the user,
// resolved by FastAPI once per request.
std::vector<bridge::Param> check_params(py::handle permission, py::handle user) {
    return {arg("request").ann("Request"),
            arg("permission_service").def(py::reinterpret_borrow<py::object>(permission)),
            arg("user").def(py::reinterpret_borrow<py::object>(user))};
}

}  // namespace

PYBIND11_MODULE(guarded_api, m) {
    m.doc() = "``GuardedApi``: a FastAPI ``APIRouter`` whose routes get the current-user dependency, a role "
              "check and a permission check, with the data rules and default permission rules they record.";
    bridge::init_module(m);
    bridge::bind_from(m, "typing", "Optional");
    bridge::bind_from(m, "typing", "List");
    for (const char* name : {"Depends", "APIRouter", "Request"}) bridge::bind_from(m, "fastapi", name);
    bridge::bind_from(m, "sqlmodel.ext.asyncio.session", "AsyncSession");
    for (const char* name : {"MetaRegistryProfile", "ServiceError", "AsyncSessionService"})
        bridge::bind_from(m, "tavrelin_core", name);
    bridge::bind_from(m, "tavrelin_auth.auth.auth_data_rule", "AuthDataRule");
    bridge::bind_from(m, "tavrelin_auth.services.auth_service", "AuthService");
    bridge::bind_from(m, "tavrelin_core.exception.fault_types", "PermError");

    // The dependency markers, made once and shared by every router.
    py::object auth_service = m.attr("AuthService");
    py::object user = depends(auth_service.attr("get_current_user"));
    py::object permission = depends(auth_service.attr("get_permission"));

    std::vector<bridge::Param> init_params;
    for (const char* name : {"default_role", "auth_role", "auth_obj", "auth_act", "db_config_name"})
        init_params.push_back(arg(name).str().or_none().def_none().ann("Optional[str]"));
    init_params.push_back(arg("mete_config").def_none().ann("Optional[MetaRegistryProfile]"));
    init_params.push_back(bridge::star_args("args"));
    init_params.push_back(bridge::star_kwargs("kwargs"));

    rule_of_marker = py::dict().release().ptr();  // kept for the process, like the routers they serve
    route_rules = py::dict().release().ptr();

    const bridge::Methods api(m, "GuardedApi");
    bridge::new_class(
        m, "GuardedApi", {m.attr("APIRouter")},
        {{"permission_rules", py::dict()},
         api.method("__init__", std::move(init_params), router_init),
         api.method("get_async_session", {}, session_dependency, py::str("AsyncSession")),
         api.method("_get_current_user", {arg("user").def(user)}, current_user),
         api.method("_role_checker", check_params(permission, user), role_checker),
         api.method("_permission_checker", check_params(permission, user), permission_checker),
         api.method("api_route", route_params(), api_route),
         api.method("add_auth_data_rule", {arg("path").str().ann("str"), bridge::star_kwargs("kwargs")},
                    add_auth_data_rule),
         api.method("get", route_params(), verb<"GET">),
         api.method("post", route_params(), verb<"POST">),
         api.method("put", route_params(), verb<"PUT">),
         api.method("patch", route_params(), verb<"PATCH">),
         api.method("delete", route_params(), verb<"DELETE">)},
        kClassDoc);

    py::object find = bridge::make_function(
        m, {.name = "get_data_rule_from_request",
            .params = {kwarg("request").ann("Request"), kwarg("data_rules").list().ann("List[AuthDataRule]")},
            .returns = py::str("Optional[AuthDataRule]")},
        find_rule);
    own_find_rule = find.inc_ref().ptr();  // kept for the process, like the module
    m.attr("get_data_rule_from_request") = find;
}
