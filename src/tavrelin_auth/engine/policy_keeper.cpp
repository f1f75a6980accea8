// tavrelin_auth.engine.policy_keeper: the process's single casbin enforcer.
//
// PermissionEngine is a singleton created under a class-wide lock; no other thread receives it
// before its load has ended. The first construction
// builds engine, adapter and enforcer over the policy table (AuthRule) of the "Auth" database;
// it never loads the stored policy, which is left to the caller. A broken or missing access model
// stops the load with a message that names the file (access_model.py). check_table rebuilds the
// policy table on request.
#include <bridge/bridge.hpp>

namespace py = pybind11;
using bridge::arg;
using bridge::ArgsOf;
using bridge::Coro;

namespace {

constexpr const char* kNotInitialised = "PermissionEngine 未正确初始化";

py::object auth_table() { return bridge::getattr<"__table__">(bridge::global<"AuthRule">()); }

// The loading thread's id while the first construction loads, else None. A stored instance is
// handed out only when no load is running, or to the loading thread itself (a re-entrant call
// from inside the load); every other thread waits at the lock until the load has ended.
bool loaded_for_caller(py::handle cls) {
    py::object loader = bridge::getattr<"_loader">(cls);
    if (loader.is_none()) return true;
    return bridge::equal(loader, bridge::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident())));
}

// PermissionEngine.__new__
constexpr auto engine_new_def = bridge::def("__new__", arg<"cls">());
py::object engine_new(ArgsOf<engine_new_def> a) {
    py::handle cls = a.get<"cls">();
    py::object instance = bridge::getattr<"_instance">(cls);
    if (!instance.is_none() && loaded_for_caller(cls)) return instance;
    // with cls._lock: a waiting thread blocks inside the lock's own acquire, with the GIL released.
    bridge::with(bridge::getattr<"_lock">(cls), [&](py::object) {
        if (!bridge::getattr<"_instance">(cls).is_none()) return;
        // Stored before it loads: a failed load leaves it in place, and it is never loaded again.
        py::object object_new = bridge::getattr<"__new__">(bridge::object_class());
        bridge::setattr<"_loader">(cls, bridge::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident())));
        bridge::setattr<"_instance">(cls, bridge::call(object_new, {cls}));
        try {
            bridge::call_method<"_load">(bridge::getattr<"_instance">(cls));
        } catch (...) {
            bridge::setattr<"_loader">(cls, py::none());
            throw;
        }
        bridge::setattr<"_loader">(cls, py::none());
    });
    return bridge::getattr<"_instance">(cls);
}

// The checks of the access model file and their messages live in the Python module beside this
// one: they walk the matcher's syntax tree as casbin's evaluator parses it, in Python's ast.
py::object access_model() { return bridge::import("tavrelin_auth.engine.access_model"); }

// Synchronous: blocks the calling thread.
constexpr auto engine_load_def = bridge::def("_load", arg<"self">());
py::object engine_load(ArgsOf<engine_load_def> a) {
    py::handle self = a.get<"self">();
    bridge::setattr<"_enforcer">(self, py::none());
    bridge::log<"debug_line">();
    bridge::log<"debug">("加载: .yaml - auth ");
    bridge::log<"debug_line">();
    bridge::log<"debug">("验证模型: casbin 「访问控制框架」");

    py::str auth("Auth");
    py::object databases = bridge::call(bridge::global<"DatabaseEngine">(), {});
    bridge::setattr<"engine">(self, bridge::call_method<"get_async_engine">(databases, {auth}));
    if (!bridge::truthy(bridge::call_method<"support_schema">(databases, {auth})))
        bridge::setattr<"schema">(auth_table(), py::str(""));

    py::object engine = bridge::getattr<"engine">(self);
    // The URL's text form, which hides the password.
    bridge::log<"debug">(py::str("数据存储: name: Auth - ") + py::str(bridge::getattr<"url">(engine)));

    bridge::setattr<"adapter">(
        self, bridge::call(bridge::global<"SQLAlchemyAdapter">(), {},
                           {bridge::kw<"engine">(engine), bridge::kw<"db_class">(bridge::global<"AuthRule">())}));

    py::object config_dir = bridge::call_method<"get_config_path">(bridge::global<"CoreUtil">());
    py::object model_path = bridge::steal(PyNumber_TrueDivide(config_dir.ptr(), py::str("casbin/model.conf").ptr()));
    py::str model_text(model_path);
    bridge::log<"debug">(py::str("模型文件: ") + model_text);

    // The enforcer reads the model file once; its model is checked before the enforcer is kept,
    // so a broken model leaves none, as any failed load does.
    py::object enforcer_class = bridge::global<"AsyncEnforcer">();
    py::object enforcer;
    try {
        enforcer = bridge::call(
            enforcer_class, {},
            {bridge::kw<"model">(model_text), bridge::kw<"adapter">(bridge::getattr<"adapter">(self))});
    } catch (py::error_already_set& e) {
        if (!bridge::is_ordinary(e)) throw;
        // raises an error that names the cause where the model file explains the failure
        bridge::call_method<"explain_failed_load">(access_model(),
                                                   {model_text, py::str(config_dir), enforcer_class, e.value()});
        throw;
    }
    bridge::call_method<"check_loaded">(access_model(), {model_text, enforcer});
    bridge::setattr<"_enforcer">(self, enforcer);
    bridge::call_method<"enable_auto_save">(enforcer, {py::bool_(true)});
    bridge::call_method<"enable_auto_build_role_links">(enforcer, {py::bool_(true)});
    return py::none();
}

constexpr auto get_enforcer_def = bridge::def("get_async_enforcer", arg<"self">()).returns("AsyncEnforcer");
py::object get_enforcer(ArgsOf<get_enforcer_def> a) {
    py::object enforcer = bridge::optional_attr<"_enforcer">(a.get<"self">());
    if (!enforcer || enforcer.is_none()) bridge::raise_new(PyExc_RuntimeError, kNotInitialised);
    return enforcer;
}

// The check run on the synchronous connection; reads the table's schema when it runs.
py::object has_table_on(py::object name, py::object connection, bool with_schema) {
    py::object inspector = bridge::call(bridge::global<"inspect">(), {connection});
    if (with_schema)
        return bridge::call_method<"has_table">(inspector, {name, bridge::getattr<"schema">(auth_table())});
    return bridge::call_method<"has_table">(inspector, {name});
}

constexpr auto table_exists_def = bridge::def("_check_table_exists", arg<"self">()).returns("bool");
Coro table_exists(ArgsOf<table_exists_def> a) {
    py::object self = a.ref<"self">();
    py::object name = bridge::getattr<"__tablename__">(bridge::global<"AuthRule">());

    // async with self.engine.connect() as connection: result = await connection.run_sync(check)
    bridge::AsyncWith with(bridge::call_method<"connect">(bridge::getattr<"engine">(self)));
    py::object entered = with.enter();
    py::object connection = co_await entered;
    py::object result = py::none();
    try {
        // Whether to ask with a schema is decided inside the connection, as the table stands then.
        const bool with_schema = bridge::truthy(bridge::getattr<"schema">(auth_table()));
        py::cpp_function check([name, with_schema](py::object sync_connection) {
            return has_table_on(name, std::move(sync_connection), with_schema);
        });
        py::object running = bridge::call_method<"run_sync">(connection, {check});
        result = co_await running;
    } catch (py::error_already_set& e) { with.keep(std::move(e)); }
    py::object leaving = with.exit();
    py::object suppress = co_await leaving;
    with.end(suppress);
    co_return result;
}

constexpr auto check_table_def = bridge::def("check_table", arg<"self">());
Coro check_table(ArgsOf<check_table_def> a) {
    py::object self = a.ref<"self">();
    py::object auth = bridge::getattr<"auth">(bridge::global<"AppConfig">());
    if (!bridge::truthy(bridge::getattr<"rebuild_auth_rule">(auth))) co_return py::none();

    py::object asking = bridge::call_method<"_check_table_exists">(self);
    py::object exists = co_await asking;
    if (!bridge::truthy(exists)) {
        bridge::log<"debug">("正在创建数据表...");
        py::object creating = bridge::call_method<"create_table">(bridge::getattr<"adapter">(self));
        co_await creating;
    } else {
        bridge::log<"debug">("正在清除规则数据...");
    }
    py::object enforcer = bridge::getattr<"_enforcer">(self);
    bridge::call_method<"clear_policy">(enforcer);
    py::object saving = bridge::call_method<"save_policy">(enforcer);
    co_await saving;
    co_return py::none();
}

}  // namespace

PYBIND11_MODULE(policy_keeper, m) {
    m.doc() =
        "``PermissionEngine``: the process's single asynchronous casbin enforcer over the policy table of "
        "the \"Auth\" database.";
    bridge::init_module(m);
    m.attr("threading") = bridge::import("threading");
    bridge::bind_from(m, "casbin", "AsyncEnforcer");
    m.attr("SQLAlchemyAdapter") = bridge::import("casbin_async_sqlalchemy_adapter").attr("Adapter");
    bridge::bind_from(m, "sqlalchemy", "inspect");
    bridge::bind_from(m, "tavrelin_auth.entity_table.t_auth_rule", "AuthRule");
    for (const char* name : {"DatabaseEngine", "AppConfig", "logging", "CoreUtil"})
        bridge::bind_from(m, "tavrelin_core", name);

    const bridge::Methods engine(m, "PermissionEngine");
    bridge::new_class(m, "PermissionEngine", {bridge::object_class()},
                      {{"_instance", py::none()},
                       {"_loader", py::none()},
                       {"_lock", bridge::call(bridge::getattr<"Lock">(m.attr("threading")), {})},
                       engine.static_method(engine_new_def, engine_new),
                       engine.method(get_enforcer_def, get_enforcer),
                       engine.method(check_table_def, check_table),
                       engine.method(table_exists_def, table_exists),
                       engine.method(engine_load_def, engine_load)});
}
