// tavrelin_app.router: mounts the routers of the enabled packages at start-up.
//
// load_router walks AppConfig.routers, keeps the first enabled entry of each package (the core
// package aside), asks the class scanner for the package's GuardedApi instances, forces the
// tags of their routes and includes them into the application under the entry's prefix. It
// catches nothing: whatever fails reaches the host, with what was done before left in place.
#include "startup_lines.hpp"

namespace py = pybind11;
using bridge::arg;
using bridge::ArgsOf;

namespace {

// True when `tags` is true and has a positive length; a true value without a length raises
// the host's TypeError.
bool has_tags(py::handle tags) { return bridge::truthy(tags) && py::len(tags) > 0; }

// The tags forced onto the routes of one router: the entry's, else the router's, else none.
py::object forced_tags(py::handle entry, py::handle router) {
    py::object chosen = py::list();
    py::object own = bridge::getattr<"tags">(router);
    if (has_tags(own)) chosen = own;
    py::object configured = bridge::getattr<"tags">(entry);
    if (has_tags(configured)) chosen = configured;
    return chosen;
}

// "<name padded> - <count> 个router [ - prefix: <prefix>][ - tags: <tags>]"
py::object summary_line(py::handle entry, py::handle name, py::handle width, Py_ssize_t count) {
    py::object line = bridge::concat(
        {startup::padded(name, width), py::str(" - "), bridge::format(py::int_(count)), py::str(" 个router ")});
    py::object prefix = bridge::getattr<"prefix">(entry);
    if (bridge::truthy(prefix)) line = bridge::concat({line, py::str(" - prefix: "), bridge::format(prefix)});
    py::object tags = bridge::getattr<"tags">(entry);
    if (bridge::truthy(tags)) line = bridge::concat({line, py::str(" - tags: "), bridge::format(tags)});
    return line;
}

// Includes the package's routers; returns how many were included.
Py_ssize_t include_package(py::handle app, py::handle entry, py::handle name, py::handle router_class) {
    py::object scanner = bridge::getattr<"find_classes_instances">(bridge::global<"ClassScanner">());
    py::object found = bridge::call(scanner, {},
                                    {bridge::kw<"package_name">(name), bridge::kw<"base_class">(router_class),
                                     bridge::kw<"predicate">(py::none())});
    Py_ssize_t count = 0;
    startup::for_each(bridge::call_method<"values">(found), [&](py::object router) {
        py::object tags = forced_tags(entry, router);
        bridge::call(bridge::global<"_set_router_tags">(), {router, tags});
        py::object prefix = bridge::getattr<"prefix">(entry);
        // No router-level tags: the routes already carry exactly the forced ones, and FastAPI
        // would put the router's own in front of them again.
        bridge::call_method<"include_router">(
            app, {},
            {bridge::kw<"router">(router), bridge::kw<"prefix">(bridge::truthy(prefix) ? prefix : py::str("")),
             bridge::kw<"tags">(py::none())});
        ++count;
    });
    return count;
}

constexpr auto load_router_def =
    bridge::def("load_router", arg<"fastapi">()).doc("从 AppConfig 加载并注册所有启用的路由模块");
py::object load_router(ArgsOf<load_router_def> a) {
    py::handle app = a.get<"fastapi">();
    py::dict kept;  // name -> first enabled entry of that name, in order of first occurrence
    startup::for_each(startup::router_entries(), [&](py::object entry) {
        // `enabled` is asked first: a disabled entry is only named in its warning.
        if (!bridge::truthy(bridge::getattr<"enabled">(entry))) {
            startup::warn_disabled(bridge::getattr<"name">(entry));
            return;
        }
        py::object name = bridge::getattr<"name">(entry);
        startup::empty_prefix_of_auth_or_common(entry, name);
        if (startup::named(name, "tavrelin_core")) return;
        if (!bridge::contains(kept, name)) bridge::set_item(kept, name, entry);
    });

    py::object router_class = bridge::from_import(py::str("tavrelin_auth"), py::str("GuardedApi"));
    if (PyDict_GET_SIZE(kept.ptr()) == 0) return py::none();

    std::size_t longest = 0;
    for (auto item : kept) longest = std::max(longest, py::len(item.first));
    py::int_ width(longest);

    for (auto item : kept) {
        py::object name = py::reinterpret_borrow<py::object>(item.first);
        py::object entry = py::reinterpret_borrow<py::object>(item.second);
        const Py_ssize_t count = include_package(app, entry, name, router_class);
        bridge::log<"debug">(summary_line(entry, name, width, count));
    }
    return py::none();
}

// Every route that has tags gets a list of its own.
constexpr auto set_router_tags_def = bridge::def("_set_router_tags", arg<"router">(),
                                                 arg<"new_tags">().ann("List[str]"))
                                         .doc(
                                             "强制覆盖 GuardedApi 中所有路由的 tags 属性。\n"
                                             "\n"
                                             "Args:\n"
                                             "    router (GuardedApi): 目标路由实例\n"
                                             "    new_tags (List[str]): 新的标签列表\n");
py::object set_router_tags(ArgsOf<set_router_tags_def> a) {
    py::handle router = a.get<"router">(), new_tags = a.get<"new_tags">();
    startup::for_each(bridge::getattr<"routes">(router), [&](py::object route) {
        if (!bridge::optional_attr<"tags">(route)) return;
        py::object tags;
        if (PyList_Check(new_tags.ptr())) {
            tags = bridge::steal(PyList_GetSlice(new_tags.ptr(), 0, PyList_GET_SIZE(new_tags.ptr())));
        } else {
            py::list one;
            one.append(new_tags);
            tags = std::move(one);
        }
        bridge::setattr<"tags">(route, tags);
    });
    return py::none();
}

}  // namespace

PYBIND11_MODULE(router, m) {
    m.doc() = "``load_router``: mounts the ``GuardedApi`` routers of every enabled package at start-up.";
    bridge::init_module(m);
    bridge::bind_from(m, "tavrelin_core", "AppConfig");
    bridge::bind_from(m, "tavrelin_core", "logging");
    bridge::bind_from(m, "tavrelin_core.tools", "ClassScanner");
    bridge::bind_from(m, "typing", "List");

    m.attr("load_router") = bridge::make_function(m, load_router_def, load_router);
    m.attr("_set_router_tags") = bridge::make_function(m, set_router_tags_def, set_router_tags);
}
