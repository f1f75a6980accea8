// tavrelin_core.meta.registry_profile: the settings of one metadata package.
//
// A MetaRegistryProfile binds a package's tables and routers to a database configuration, a
// schema, a route prefix and route tags. Each object owns a table registry and a model base
// class mapped into it, so the tables of different packages land in different metadata.
#include <bridge/bridge.hpp>

namespace py = pybind11;
using bridge::arg;
using bridge::ArgsOf;
using bridge::kwarg;

namespace {

// class _RegistryModel(SQLModel, registry=<registry>): pass -- a fresh class per call.
py::object new_registry_model(py::handle owner_registry) {
    py::dict keywords;
    keywords["registry"] = owner_registry;
    py::object module_name = bridge::global<"__name__">();
    py::cpp_function body([module_name](py::object ns) {
        ns["__module__"] = module_name;
        ns["__qualname__"] = py::str("MetaRegistryProfile.__init__.<locals>._RegistryModel");
    });
    py::tuple bases = py::make_tuple(bridge::global<"SQLModel">());
    return bridge::call(bridge::import("types").attr("new_class"), {py::str("_RegistryModel"), bases, keywords, body});
}

constexpr auto profile_init_def = bridge::def("__init__", arg<"self">(), kwarg<"engine_name">(), kwarg<"schema_name">(),
                                              kwarg<"router_path">(), kwarg<"router_tags">(),
                                              kwarg<"auth_role">().def_none());
py::object profile_init(ArgsOf<profile_init_def> a) {
    py::handle self = a.get<"self">();
    bridge::setattr<"Registry">(self, bridge::call(bridge::global<"registry">(), {}));
    py::object model = new_registry_model(bridge::getattr<"Registry">(self));
    bridge::setattr<"RegistryModel">(self, model);
    bridge::setattr<"EngineName">(self, a.get<"engine_name">());
    py::object tags = py::none();
    if (bridge::truthy(a.get<"router_tags">())) {
        py::list one;
        one.append(a.get<"router_tags">());
        tags = std::move(one);
    }
    bridge::setattr<"RouterTags">(self, tags);
    bridge::setattr<"RouterPath">(self, a.get<"router_path">());
    bridge::setattr<"SchemaName">(self, a.get<"schema_name">());
    // Both schema steps go through the object so that a subclass may replace them.
    bridge::setattr<"SchemaTable">(self, bridge::call_method<"_get_table_schema">(self));
    bridge::setattr<"SchemaForeignKey">(self, bridge::call_method<"_get_foreign_schema">(self));
    bridge::setattr<"_router_list">(self, py::dict());
    bridge::setattr<"AuthRole">(self, a.get<"auth_role">());
    return py::none();
}

// The schema for the package's tables when its database supports schemas, else None. A
// failing engine query is logged and treated as "no schema"; it never fails the caller.
constexpr auto get_table_schema_def = bridge::def("_get_table_schema", arg<"self">());
py::object get_table_schema(ArgsOf<get_table_schema_def> a) {
    py::handle self = a.get<"self">();
    try {
        py::object engine = bridge::call(bridge::global<"DatabaseEngine">(), {});
        py::object supported = bridge::call(bridge::getattr<"support_schema">(engine), {},
                                            {bridge::kw<"name">(bridge::getattr<"EngineName">(self))});
        if (bridge::truthy(supported)) return bridge::getattr<"SchemaName">(self);
        return py::none();
    } catch (py::error_already_set& e) {
        if (!bridge::is_ordinary(e)) throw;
        bridge::log<"warning">(py::str("获取引擎信息失败: ") + py::str(e.value()));
        return py::none();
    }
}

// "<schema>." for foreign-key targets, or "" when tables carry no schema. Asks the engine again.
constexpr auto get_foreign_schema_def = bridge::def("_get_foreign_schema", arg<"self">());
py::object get_foreign_schema(ArgsOf<get_foreign_schema_def> a) {
    py::object schema = bridge::call_method<"_get_table_schema">(a.get<"self">());
    if (bridge::truthy(schema)) return bridge::steal(PyNumber_Add(schema.ptr(), py::str(".").ptr()));
    return py::str("");
}

constexpr auto add_router_path_def = bridge::def("add_router_path", arg<"self">(), arg<"router_path">(),
                                                 arg<"table_or_view_name">());
py::object add_router_path(ArgsOf<add_router_path_def> a) {
    bridge::set_item(bridge::getattr<"_router_list">(a.get<"self">()), a.get<"router_path">(),
                     a.get<"table_or_view_name">());
    return py::none();
}

constexpr auto get_router_path_def = bridge::def("get_router_path", arg<"self">(), arg<"router_path">());
py::object get_router_path(ArgsOf<get_router_path_def> a) {
    return bridge::call_method<"get">(bridge::getattr<"_router_list">(a.get<"self">()), {a.get<"router_path">()});
}

constexpr auto remove_router_path_def = bridge::def("remove_router_path", arg<"self">(), arg<"router_path">());
py::object remove_router_path(ArgsOf<remove_router_path_def> a) {
    py::object paths = bridge::getattr<"_router_list">(a.get<"self">());
    if (bridge::contains(paths, a.get<"router_path">())) bridge::del_item(paths, a.get<"router_path">());
    return py::none();
}

constexpr auto clear_router_paths_def = bridge::def("clear_router_paths", arg<"self">());
py::object clear_router_paths(ArgsOf<clear_router_paths_def> a) {
    bridge::call_method<"clear">(bridge::getattr<"_router_list">(a.get<"self">()));
    return py::none();
}

}  // namespace

PYBIND11_MODULE(registry_profile, m) {
    m.doc() =
        "``MetaRegistryProfile``: the settings of one metadata package (database configuration name, "
        "schema, route prefix and tags) with a table registry of its own.";
    bridge::init_module(m);
    bridge::bind_from(m, "sqlalchemy.orm", "registry");
    bridge::bind_from(m, "sqlmodel", "SQLModel");
    bridge::bind_from(m, "tavrelin_core.engine.database_engine", "DatabaseEngine");
    bridge::bind_from(m, "tavrelin_core.logger.logging_", "logging");

    const bridge::Methods profile(m, "MetaRegistryProfile");
    bridge::new_class(
        m, "MetaRegistryProfile", {bridge::object_class()},
        {profile.method(profile_init_def, profile_init), profile.method(get_table_schema_def, get_table_schema),
         profile.method(get_foreign_schema_def, get_foreign_schema),
         profile.method(add_router_path_def, add_router_path), profile.method(get_router_path_def, get_router_path),
         profile.method(remove_router_path_def, remove_router_path),
         profile.method(clear_router_paths_def, clear_router_paths)});
}
