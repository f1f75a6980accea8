// tavrelin_core.services.record_crud: tenant-aware create, read, update and delete of single rows.
//
// RecordCrud works inside the caller's session and never flushes, commits or closes it. Every
// row it adds or changes goes through TenantManager.set_field_with_user_and_tenant, every load
// (found or not) through TenantManager.check_permission. Steps that one member takes through
// another are called through the class the outer member was called on, so a subclass that
// redefines a step changes every member using it.
#include <bridge/bridge.hpp>

namespace py = pybind11;
using bridge::arg;
using bridge::ArgsOf;
using bridge::Coro;
using bridge::kw;
using bridge::kwarg;

namespace {

// One opening per operation. `_raise_data_not_found_exception` puts it in front of the model name,
// giving for example "要读取的数据不存在「User」,请确认 primary_id 真实存在".
constexpr const char* kReadMessage = "要读取的数据不存在";
constexpr const char* kUpdateMessage = "要更新的数据不存在";
constexpr const char* kDeleteMessage = "要删除的数据不存在";

// A dict is taken as it is; a model gives the fields that were explicitly set on it.
py::object payload(py::handle data) {
    // A dict is used as it stands. A model is dumped with `exclude_unset`, so fields left at their
    // defaults are not in the payload; in an update they therefore keep their stored values.
    if (PyDict_Check(data.ptr())) return py::reinterpret_borrow<py::object>(data);
    return bridge::call_method<"model_dump">(data, {}, {kw<"exclude_unset">(py::bool_(true))});
}

py::object tenant_manager() { return bridge::global<"TenantManager">(); }

// cls._raise_data_not_found_exception(primary_id, model_class, message); a return is ignored.
void report_missing(py::handle cls, py::handle primary_id, py::handle model_class, const char* message) {
    // The call goes through `cls`, so a subclass may replace it. The default raises, so the
    // caller's next lines run only if an override returns.
    bridge::call_method<"_raise_data_not_found_exception">(cls, {primary_id, model_class, py::str(message)});
}

// The host's `a != b` and the truth of its result. No identity shortcut: a class's metaclass
// may answer `!=` for the class itself.
bool differs(py::handle a, py::handle b) {
    // In `create` this decides whether the row must be re-validated into the response class.
    return bridge::truthy(bridge::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)));
}

py::object validated(py::handle model_class, py::handle data) {
    return bridge::call_method<"model_validate">(model_class, {data});
}

// The parameters that several members share.
namespace param {
// Shared parameter descriptors. `primary_id` must be an integer, and `response_class` defaults to
// None.
constexpr auto cls = arg<"cls">();
constexpr auto db = arg<"db">().ann("AsyncSession");
constexpr auto primary_id = arg<"primary_id">().integer().ann("int");
constexpr auto model_class = kwarg<"model_class">().ann("Type[SQLModelDB]");
constexpr auto response_class = kwarg<"response_class">().def_none().ann("Type[SQLModelResponse]");
constexpr auto create_model = kwarg<"create_model">().ann("Union[SQLModelCreate, dict]");
constexpr auto update_model = kwarg<"update_model">().ann("Union[SQLModelUpdate, dict]");
}  // namespace param

constexpr auto db_insert_def = bridge::def("db_insert", param::cls, param::db, param::model_class, param::create_model)
                                   .returns("SQLModelDB")
                                   .doc("校验新数据, 写入用户与租户字段后加入会话 (不刷新、不提交)");
// `reset_schema` runs before the row is built and added. On a SQLite session the table's schema is
// therefore already cleared. The row is only added to the session and never flushed.
py::object db_insert(ArgsOf<db_insert_def> a) {
    py::handle cls = a.get<"cls">(), db = a.get<"db">(), model_class = a.get<"model_class">();
    bridge::call_method<"reset_schema">(cls, {db, model_class});
    py::object row = validated(model_class, payload(a.get<"create_model">()));
    bridge::call_method<"set_field_with_user_and_tenant">(tenant_manager(), {row});
    bridge::call_method<"add">(db, {row});
    return row;
}

constexpr auto create_def = bridge::def("create", param::cls, param::db, param::model_class, param::create_model,
                                        param::response_class)
                                .returns("Union[SQLModelDB, SQLModelResponse]")
                                .doc("新增一行, 按需转换为响应模型");
Coro create(ArgsOf<create_def> a) {
    py::handle cls = a.get<"cls">(), model_class = a.get<"model_class">(), response_class = a.get<"response_class">();
    py::object row = bridge::call_method<"db_insert">(
        cls, {a.get<"db">()}, {kw<"model_class">(model_class), kw<"create_model">(a.get<"create_model">())});
    // There are three cases. If `response_class` is None, the row is returned. If `response_class`
    // is `model_class` itself, the row is returned. If it is a different class,
    // `response_class.model_validate(row)` is returned.
    if (bridge::truthy(response_class) && differs(response_class, model_class))
        co_return validated(response_class, row);
    co_return row;
}

constexpr auto db_get_def = bridge::def("db_get", param::cls, param::db, param::primary_id, param::model_class)
                                .returns("Union[SQLModelDB, None]")
                                .doc("按主键读取一行并做租户权限检查, 不存在时为 None");
Coro db_get(ArgsOf<db_get_def> a) {
    py::handle cls = a.get<"cls">(), db = a.get<"db">(), primary_id = a.get<"primary_id">(),
               model_class = a.get<"model_class">();
    bridge::call_method<"reset_schema">(cls, {db, model_class});
    // `get` on the session yields None when no row has the key. `check_permission` below receives
    // that None as well.
    py::object load = bridge::call_method<"get">(db, {model_class, primary_id});
    py::object row = co_await load;
    bridge::call_method<"check_permission">(tenant_manager(), {row});
    co_return row;
}

// cls.db_get(db, primary_id=..., model_class=...), awaited by the caller.
py::object load_through(py::handle cls, py::handle db, py::handle primary_id, py::handle model_class) {
    return bridge::call_method<"db_get">(cls, {db}, {kw<"primary_id">(primary_id), kw<"model_class">(model_class)});
}

constexpr auto read_def = bridge::def("read", param::cls, param::db, param::primary_id, param::model_class,
                                      param::response_class)
                              .returns("Union[SQLModelDB, SQLModelResponse]")
                              .doc("按主键读取一行, 不存在时抛出 DataNotFoundException");
Coro read_row(ArgsOf<read_def> a) {
    py::handle cls = a.get<"cls">(), primary_id = a.get<"primary_id">(), model_class = a.get<"model_class">(),
               response_class = a.get<"response_class">();
    py::object load = load_through(cls, a.get<"db">(), primary_id, model_class);
    py::object row = co_await load;
    if (!bridge::truthy(row)) report_missing(cls, primary_id, model_class, kReadMessage);
    // Unlike `create`, there is no `differs` check here. A `response_class` equal to `model_class`
    // still goes through `model_validate`.
    if (bridge::truthy(response_class)) co_return validated(response_class, row);
    co_return row;
}

constexpr auto db_update_def = bridge::def("db_update", param::cls, param::db, param::primary_id, param::model_class,
                                           param::update_model)
                                   .returns("Union[SQLModelDB, None]")
                                   .doc("把更新数据赋给已读取的行, 写入用户与租户字段后加入会话, 不存在时为 None");
// The row is loaded through `db_get`, so the tenant check runs before any field changes. A missing
// row yields None without touching the payload.
Coro db_update(ArgsOf<db_update_def> a) {
    py::handle cls = a.get<"cls">(), db = a.get<"db">(), model_class = a.get<"model_class">();
    py::object load = load_through(cls, db, a.get<"primary_id">(), model_class);
    py::object row = co_await load;
    if (!bridge::truthy(row)) co_return py::none();
    py::object data = payload(a.get<"update_model">());
    py::object fields = bridge::getattr<"model_fields">(model_class);
    for (py::handle item : bridge::call_method<"items">(data)) {
        py::object key = item[py::int_(0)];
        // Only keys declared in `model_class.model_fields` are assigned; others are skipped. For
        // example, `{"name":"x","extra":1}` sets only name.
        if (bridge::contains(fields, key)) bridge::setattr(row, key.ptr(), item[py::int_(1)]);
    }
    // The stamp runs after the assignments, so the payload cannot overwrite whatever it writes.
    bridge::call_method<"set_field_with_user_and_tenant">(tenant_manager(), {row});
    bridge::call_method<"add">(db, {row});
    co_return row;
}

constexpr auto update_def = bridge::def("update", param::cls, param::db, param::primary_id, param::model_class,
                                        param::update_model, param::response_class)
                                .returns("Union[SQLModelDB, SQLModelResponse]")
                                .doc("更新一行, 不存在时抛出 DataNotFoundException");
Coro update(ArgsOf<update_def> a) {
    py::handle cls = a.get<"cls">(), primary_id = a.get<"primary_id">(), model_class = a.get<"model_class">(),
               response_class = a.get<"response_class">();
    py::object step = bridge::call_method<"db_update">(
        cls, {a.get<"db">()},
        {kw<"primary_id">(primary_id), kw<"model_class">(model_class), kw<"update_model">(a.get<"update_model">())});
    py::object row = co_await step;
    if (!bridge::truthy(row)) report_missing(cls, primary_id, model_class, kUpdateMessage);
    // A missing row goes to `report_missing` before any validation is attempted.
    if (bridge::truthy(response_class)) co_return validated(response_class, row);
    co_return row;
}

constexpr auto raise_data_not_found_def = bridge::def("_raise_data_not_found_exception", param::cls,
                                                      arg<"primary_id">().integer().ann("int"),
                                                      arg<"model_class">().ann("Type[SQLModelDB]"),
                                                      arg<"message">().str().ann("str"))
                                              .returns("None")
                                              .doc("抛出带模型名、主键字段与主键值的 DataNotFoundException");
py::object raise_data_not_found(ArgsOf<raise_data_not_found_def> a) {
    py::handle cls = a.get<"cls">(), primary_id = a.get<"primary_id">(), model_class = a.get<"model_class">(),
               message = a.get<"message">();
    // Taken through `cls`, so a subclass's key lookup is used. It can be None, one name, or a
    // list.
    py::object primary_field = bridge::call_method<"get_primary_key_name">(cls, {model_class});
    py::object name = bridge::getattr<"__name__">(model_class);
    // An empty message falls back to the default opening. For example, "要删除的数据不存在" with model User
    // reads "要删除的数据不存在「User」,请确认 primary_id 真实存在".
    py::object opening = PyUnicode_GET_LENGTH(message.ptr()) ? py::reinterpret_borrow<py::object>(message)
                                                             : py::str("数据不存在");
    py::str text = py::str("{}「{}」,请确认 primary_id 真实存在").format(opening, name);
    // `model_class` in the error holds the class's name string, not the class.
    py::object error = bridge::call(bridge::global<"DataNotFoundException">(), {},
                                    {kw<"message">(text), kw<"model_class">(name), kw<"primary_field">(primary_field),
                                     kw<"primary_id">(primary_id)});
    bridge::raise(error);
}

constexpr auto db_delete_def = bridge::def("db_delete", param::cls, param::db, param::primary_id, param::model_class)
                                   .returns("bool")
                                   .doc("删除一行, 不存在时为 False");
Coro db_delete(ArgsOf<db_delete_def> a) {
    py::handle db = a.get<"db">();
    py::object load = load_through(a.get<"cls">(), db, a.get<"primary_id">(), a.get<"model_class">());
    py::object row = co_await load;
    if (!bridge::truthy(row)) co_return py::bool_(false);
    // Marks the row for deletion in the session. True means it was found and marked; nothing is
    // flushed here.
    py::object removal = bridge::call_method<"delete">(db, {row});
    co_await removal;
    co_return py::bool_(true);
}

constexpr auto delete_def = bridge::def("delete", param::cls, param::db, param::primary_id, param::model_class)
                                .returns("bool")
                                .doc("删除一行, 不存在时抛出 DataNotFoundException");
Coro delete_row(ArgsOf<delete_def> a) {
    py::handle cls = a.get<"cls">(), primary_id = a.get<"primary_id">(), model_class = a.get<"model_class">();
    py::object step = bridge::call_method<"db_delete">(cls, {a.get<"db">(), primary_id},
                                                       {kw<"model_class">(model_class)});
    py::object deleted = co_await step;
    // A missing row goes to `report_missing`. Otherwise the result is True.
    if (!bridge::truthy(deleted)) report_missing(cls, primary_id, model_class, kDeleteMessage);
    co_return py::bool_(true);
}

// None, the one key column's name, or a list of names.
constexpr auto get_primary_key_name_def = bridge::def("get_primary_key_name", param::cls,
                                                      arg<"model_class">().ann("Type[SQLModelDB]"))
                                              .returns("Any")
                                              .doc("主键列名: 无主键为 None, 单列为文本, 多列为列表");
// Names follow the order of the table's primary-key columns. No key gives None, one gives "id",
// and `(tenant_id, id)` gives `["tenant_id", "id"]`.
py::object get_primary_key_name(ArgsOf<get_primary_key_name_def> a) {
    py::object table = bridge::getattr<"__table__">(a.get<"model_class">());
    py::object columns = bridge::getattr<"columns">(bridge::getattr<"primary_key">(table));
    py::list names;
    for (py::handle column : columns) names.append(bridge::getattr<"name">(column));
    if (names.empty()) return py::none();
    if (names.size() == 1) return names[0];
    return names;
}

// SQLite has no schemas, so the table drops its schema there.
constexpr auto reset_schema_def = bridge::def("reset_schema", param::db, arg<"model_class">().ann("Type[SQLModelDB]"))
                                      .returns("None")
                                      .doc("SQLite 不支持 schema: 在 sqlite 会话上清除表的 schema");
py::object reset_schema(ArgsOf<reset_schema_def> a) {
    py::object dialect = bridge::getattr<"dialect">(bridge::getattr<"bind">(a.get<"db">()));
    // Sets schema on the class's shared `Table` object, not per session. Once cleared on SQLite,
    // it stays None for every later use of that table in the process.
    if (bridge::equal(bridge::getattr<"name">(dialect), py::str("sqlite")))
        bridge::setattr<"schema">(bridge::getattr<"__table__">(a.get<"model_class">()), py::none());
    return py::none();
}

}  // namespace

PYBIND11_MODULE(record_crud, m) {
    m.doc() =
        "``RecordCrud``: tenant-aware create, read, update and delete of single rows inside the caller's "
        "session; a missing row raises ``DataNotFoundException``.";
    bridge::init_module(m);
    for (const char* name : {"Type", "Any", "Union"}) bridge::bind_from(m, "typing", name);
    bridge::bind_from(m, "sqlmodel.ext.asyncio.session", "AsyncSession");
    bridge::bind_relative(m, "..exception.fault_types", "DataNotFoundException");
    bridge::bind_relative(m, "..tools.tenant_manager", "TenantManager");
    for (const char* name : {"SQLModelDB", "SQLModelCreate", "SQLModelUpdate", "SQLModelResponse"})
        bridge::bind_relative(m, "..type.var", name);

    // Every member except `reset_schema` is a class method. Each receives the class it was called
    // on, so steps reached through `cls` pick up subclass overrides.
    const bridge::Methods crud(m, "RecordCrud");
    bridge::new_class(
        m, "RecordCrud", {bridge::object_class()},
        {crud.class_method(db_insert_def, db_insert), crud.class_method(create_def, create),
         crud.class_method(db_get_def, db_get), crud.class_method(read_def, read_row),
         crud.class_method(db_update_def, db_update), crud.class_method(update_def, update),
         crud.class_method(raise_data_not_found_def, raise_data_not_found), crud.class_method(db_delete_def, db_delete),
         crud.class_method(delete_def, delete_row), crud.class_method(get_primary_key_name_def, get_primary_key_name),
         crud.static_method(reset_schema_def, reset_schema)},
        "多租户感知的单行增删改查服务 (无状态; 会话及其事务归调用方所有)");
}
