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
using bridge::arg;
using bridge::ArgsOf;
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

// kwargs.get(name)
py::object get_or_none(py::handle mapping, PyObject* name) {
    py::object value = bridge::optional_item(mapping, name);
    return value ? value : py::none();
}

[[noreturn]] void refuse(py::handle message) { bridge::raise(bridge::call(bridge::global<"PermError">(), {message})); }

py::object depends(py::handle callable) { return bridge::call(bridge::global<"Depends">(), {callable}); }

// The dependency markers of the current user and the permission service, made at import and
// shared by every router.
py::object user_dependency() { return depends(bridge::getattr<"get_current_user">(bridge::global<"AuthService">())); }
py::object permission_dependency() {
    return depends(bridge::getattr<"get_permission">(bridge::global<"AuthService">()));
}

py::object super_of(py::handle self) { return bridge::super(bridge::global<"GuardedApi">(), self); }

// The interpreter's name for a callable in call errors: "module.Qualname()".
py::object function_text(py::handle f) {
    py::object q = bridge::optional_attr<"__qualname__">(f);
    if (!q) return py::str(f);
    py::object mod = bridge::optional_attr<"__module__">(f);
    if (mod && !mod.is_none() && !bridge::equal(mod, py::str("builtins")))
        return concat({mod, py::str("."), q, py::str("()")});
    return concat({q, py::str("()")});
}

// ---------------------------------------------------------------- registration

// A role, policy object or action: a text or None, None when not given.
template <class P>
constexpr P optional_text(P parameter) {
    return parameter.str().or_none().def_none().ann("Optional[str]");
}

// GuardedApi.__init__
constexpr auto router_init_def = bridge::def("__init__", arg<"self">(), optional_text(arg<"default_role">()),
                                             optional_text(arg<"auth_role">()), optional_text(arg<"auth_obj">()),
                                             optional_text(arg<"auth_act">()), optional_text(arg<"db_config_name">()),
                                             arg<"mete_config">().def_none().ann("Optional[MetaRegistryProfile]"),
                                             bridge::star_args<"args">(), bridge::star_kwargs<"kwargs">());
py::object router_init(ArgsOf<router_init_def> a) {
    py::handle self = a.get<"self">();
    bridge::call_method<"__init__">(super_of(self), a.get<"args">(), a.get<"kwargs">());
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
    if (bridge::truthy(value)) bridge::setattr(self, name, value);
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
    py::object given = get_or_none(kwargs, bridge::id<"methods">());
    if (given.is_none()) return py::list(py::make_tuple("GET"));
    py::object methods = bridge::steal(PySequence_List(given.ptr()));
    if (PyAnySet_Check(given.ptr())) bridge::call_method<"sort">(methods);
    else if (!PySequence_Check(given.ptr())) bridge::set_item(kwargs, bridge::id<"methods">(), methods);
    return methods;
}

// Records the rule of one check through the router's add_auth_data_rule (a subclass may override
// it) and links the check's marker to the one rule that the call appended to data_rules.
void add_data_rule(py::handle self, py::handle path, py::handle kwargs, py::handle methods, py::handle marker) {
    py::object copy = bridge::steal(PyDict_Copy(kwargs.ptr()));
    bridge::set_item(copy, bridge::id<"methods">(), methods);
    py::object rules = bridge::getattr<"data_rules">(self);
    const Py_ssize_t before = PyList_Check(rules.ptr()) ? PyList_GET_SIZE(rules.ptr()) : -1;
    bridge::call_method<"add_auth_data_rule">(self, py::make_tuple(path), copy);
    if (before < 0 || bridge::getattr<"data_rules">(self).ptr() != rules.ptr() ||
        PyList_GET_SIZE(rules.ptr()) != before + 1)
        return;  // no single rule appended: the check has no rule of its own
    py::handle rule = PyList_GET_ITEM(rules.ptr(), before);
    bridge::set_item(rule_of_marker, identity(marker), py::make_tuple(marker, rule));
    bridge::set_item(route_rules, identity(rule), rule);
}

// (self, path, *, auth=True, auth_role=None, auth_obj=None, auth_act=None, **kwargs); the verbs
// take the same parameters.
constexpr auto api_route_def = bridge::def("api_route", arg<"self">(), arg<"path">().str().ann("str"),
                                           kwarg<"auth">().def(true).ann("bool"), optional_text(kwarg<"auth_role">()),
                                           optional_text(kwarg<"auth_obj">()), optional_text(kwarg<"auth_act">()),
                                           bridge::star_kwargs<"kwargs">());
py::object api_route(ArgsOf<api_route_def> a) {
    py::handle self = a.get<"self">(), path = a.get<"path">(), auth = a.get<"auth">(), kwargs = a.get<"kwargs">();
    take_if_named(self, bridge::id<"auth_role">(), a.get<"auth_role">());
    take_if_named(self, bridge::id<"auth_obj">(), a.get<"auth_obj">());
    take_if_named(self, bridge::id<"auth_act">(), a.get<"auth_act">());

    // FastAPI's own head/options/trace pass dependencies=None: that is no dependencies.
    py::object given = get_or_none(kwargs, bridge::id<"dependencies">());
    py::object dependencies = given.is_none() ? py::list() : bridge::steal(PySequence_List(given.ptr()));

    if (bridge::truthy(auth)) {
        bridge::call_method<"append">(dependencies, {depends(bridge::getattr<"_get_current_user">(self))});
        py::object methods;  // read once, for the first rule
        auto rule_methods_once = [&]() -> py::handle {
            if (!methods) methods = rule_methods(kwargs);
            return methods;
        };
        py::object role = bridge::getattr<"auth_role">(self);
        if (bridge::truthy(role)) {
            py::object marker = depends(bridge::getattr<"_role_checker">(self));
            bridge::call_method<"append">(dependencies, {marker});
            add_data_rule(self, path, kwargs, rule_methods_once(), marker);
            py::object summary = get_or_none(kwargs, bridge::id<"summary">());
            py::object text = bridge::truthy(summary) ? format(summary) : py::str("");
            bridge::set_item(kwargs, bridge::id<"summary">(),
                             concat({text, py::str("（必须拥有 "), format(role), py::str(" 角色）")}));
        }
        if (bridge::truthy(bridge::getattr<"auth_obj">(self)) && bridge::truthy(bridge::getattr<"auth_act">(self))) {
            py::object marker = depends(bridge::getattr<"_permission_checker">(self));
            bridge::call_method<"append">(dependencies, {marker});
            add_data_rule(self, path, kwargs, rule_methods_once(), marker);
        }
    }
    bridge::set_item(kwargs, bridge::id<"dependencies">(), dependencies);
    return bridge::call_method<"api_route">(super_of(self), py::make_tuple(path), kwargs);
}

constexpr auto add_auth_data_rule_def = bridge::def("add_auth_data_rule", arg<"self">(), arg<"path">().str().ann("str"),
                                                    bridge::star_kwargs<"kwargs">());
py::object add_auth_data_rule(ArgsOf<add_auth_data_rule_def> a) {
    py::handle self = a.get<"self">(), path = a.get<"path">(), kwargs = a.get<"kwargs">();
    py::object methods = get_or_none(kwargs, bridge::id<"methods">());
    py::object method = bridge::get_item(methods, py::int_(0));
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
        if (!bridge::contains(mapping, key)) bridge::set_item(mapping, key, make());
        return bridge::get_item(mapping, key);
    };
    py::object objects = entry(rules, role, [] { return py::dict(); });
    py::object actions = entry(objects, obj, [] { return py::list(); });
    if (!bridge::contains(actions, act)) bridge::call_method<"append">(actions, {act});
    return py::none();
}

// GuardedApi.get/post/put/patch/delete: api_route for one method.
constexpr auto get_def = api_route_def.named("get");
constexpr auto post_def = api_route_def.named("post");
constexpr auto put_def = api_route_def.named("put");
constexpr auto patch_def = api_route_def.named("patch");
constexpr auto delete_def = api_route_def.named("delete");
template <bridge::fixed_string Method>
py::object verb(ArgsOf<api_route_def> a) {
    py::handle self = a.get<"self">(), kwargs = a.get<"kwargs">();
    py::object route = bridge::getattr<"api_route">(self);
    if (bridge::contains(kwargs, bridge::id<"methods">())) {
        PyErr_Format(PyExc_TypeError, "%S got multiple values for keyword argument 'methods'",
                     function_text(route).ptr());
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
    bridge::call_method<"update">(keywords, {kwargs});
    return bridge::call(route, py::make_tuple(a.get<"path">()), keywords);
}

// ---------------------------------------------------------------- request time

// The route that FastAPI matched for the request (scope["route"]: the router's own route object,
// also when the router is included in others), or None for a request that matched none.
py::object matched_route(py::handle request) {
    py::object scope = bridge::optional_attr<"scope">(request);
    if (!scope) return py::none();
    py::object route = bridge::optional_item(scope, bridge::id<"route">());
    return route ? route : py::none();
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
    py::object found = bridge::optional_attr<"dependencies">(route);
    if (!found) return py::none();
    py::object markers = bridge::steal(PySequence_Tuple(found.ptr()));
    for (Py_ssize_t i = PyTuple_GET_SIZE(markers.ptr()); i-- > 0;) {
        py::object link = bridge::optional_item(rule_of_marker, identity(PyTuple_GET_ITEM(markers.ptr(), i)));
        if (!link) continue;
        py::object rule = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(link.ptr(), 1));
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
        if (matched && bridge::contains(route_rules, identity(rule))) continue;
        if (!same_method(method, rule)) continue;
        if (bridge::truthy(bridge::call_method<"search">(bridge::getattr<"pattern">(rule), {path}))) return rule;
    }
    return py::none();
}

constexpr auto find_rule_def = bridge::def("get_data_rule_from_request", kwarg<"request">().ann("Request"),
                                           kwarg<"data_rules">().list().ann("List[AuthDataRule]"))
                                   .returns("Optional[AuthDataRule]");
py::object find_rule(ArgsOf<find_rule_def> a) { return first_rule(a.get<"request">(), a.get<"data_rules">()); }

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
constexpr auto current_user_def = bridge::def("_get_current_user", arg<"self">(),
                                              arg<"user">().def(bridge::once<user_dependency>));
Coro current_user(ArgsOf<current_user_def>) { co_return py::none(); }

// GuardedApi._role_checker and _permission_checker: the request, then the permission service and
// the user, resolved by FastAPI once per request.
constexpr auto role_checker_def = bridge::def("_role_checker", arg<"self">(), arg<"request">().ann("Request"),
                                              arg<"permission_service">().def(bridge::once<permission_dependency>),
                                              arg<"user">().def(bridge::once<user_dependency>));
Coro role_checker(ArgsOf<role_checker_def> a) {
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

constexpr auto permission_checker_def = role_checker_def.named("_permission_checker");
Coro permission_checker(ArgsOf<permission_checker_def> a) {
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
constexpr auto session_dependency_def = bridge::def("get_async_session", arg<"self">()).returns("AsyncSession");
AsyncGen session_dependency(ArgsOf<session_dependency_def> a) {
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
    } catch (py::error_already_set& e) { with.keep(std::move(e)); }
    py::object leaving = with.exit();
    py::object suppress = co_await leaving;
    with.end(suppress);
}

}  // namespace

PYBIND11_MODULE(guarded_api, m) {
    m.doc() =
        "``GuardedApi``: a FastAPI ``APIRouter`` whose routes get the current-user dependency, a role "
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

    rule_of_marker = py::dict().release().ptr();  // kept for the process, like the routers they serve
    route_rules = py::dict().release().ptr();

    const bridge::Methods api(m, "GuardedApi");
    bridge::new_class(m, "GuardedApi", {m.attr("APIRouter")},
                      {{"permission_rules", py::dict()},
                       api.method(router_init_def, router_init),
                       api.method(session_dependency_def, session_dependency),
                       api.method(current_user_def, current_user),
                       api.method(role_checker_def, role_checker),
                       api.method(permission_checker_def, permission_checker),
                       api.method(api_route_def, api_route),
                       api.method(add_auth_data_rule_def, add_auth_data_rule),
                       api.method(get_def, verb<"GET">),
                       api.method(post_def, verb<"POST">),
                       api.method(put_def, verb<"PUT">),
                       api.method(patch_def, verb<"PATCH">),
                       api.method(delete_def, verb<"DELETE">)},
                      kClassDoc);

    py::object find = bridge::make_function(m, find_rule_def, find_rule);
    own_find_rule = find.inc_ref().ptr();  // kept for the process, like the module
    m.attr("get_data_rule_from_request") = find;
}
