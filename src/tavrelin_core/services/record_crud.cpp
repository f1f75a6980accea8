// tavrelin_core.services.record_crud: tenant-aware create, read, update and delete of single rows.
//
// RecordCrud works inside the caller's session and never flushes, commits or closes it. Every
// row it adds or changes goes through TenantManager.set_field_with_user_and_tenant, every load
// (found or not) through TenantManager.check_permission. Steps that one member takes through
// another are called through the class the outer member was called on, so a subclass that
// redefines a step changes every member using it.
#include <bridge/bridge.hpp>

namespace py = pybind11;
using bridge::Args;
using bridge::Coro;
using bridge::arg;
using bridge::kw;
using bridge::kwarg;

namespace {

constexpr const char* kReadMessage = "要读取的数据不存在";
constexpr const char* kUpdateMessage = "要更新的数据不存在";
constexpr const char* kDeleteMessage = "要删除的数据不存在";

// A dict is taken as it is; a model gives the fields that were explicitly set on it.
py::object payload(py::handle data) {
    if (PyDict_Check(data.ptr())) return py::reinterpret_borrow<py::object>(data);
    return bridge::call_method<"model_dump">(data, {}, {kw<"exclude_unset">(py::bool_(true))});
}

py::object tenant_manager() { return bridge::global<"TenantManager">(); }

// cls._raise_data_not_found_exception(primary_id, model_class, message); a return is ignored.
void report_missing(py::handle cls, py::handle primary_id, py::handle model_class, const char* message) {
    bridge::call_method<"_raise_data_not_found_exception">(cls, {primary_id, model_class, py::str(message)});
}

// The host's `a != b` and the truth of its result. No identity shortcut: a class's metaclass
// may answer `!=` for the class itself.
bool differs(py::handle a, py::handle b) {
    return bridge::truthy(bridge::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)));
}

py::object validated(py::handle model_class, py::handle data) {
    return bridge::call_method<"model_validate">(model_class, {data});
}

py::object db_insert(Args<"cls", "db", "model_class", "create_model"> a) {
    py::handle cls = a.get<"cls">(), db = a.get<"db">(), model_class = a.get<"model_class">();
    bridge::call_method<"reset_schema">(cls, {db, model_class});
    py::object row = validated(model_class, payload(a.get<"create_model">()));
    bridge::call_method<"set_field_with_user_and_tenant">(tenant_manager(), {row});
    bridge::call_method<"add">(db, {row});
    return row;
}

Coro create(Args<"cls", "db", "model_class", "create_model", "response_class"> a) {
    py::handle cls = a.get<"cls">(), model_class = a.get<"model_class">(), response_class = a.get<"response_class">();
    py::object row = bridge::call_method<"db_insert">(
        cls, {a.get<"db">()}, {kw<"model_class">(model_class), kw<"create_model">(a.get<"create_model">())});
    if (bridge::truthy(response_class) && differs(response_class, model_class))
        co_return validated(response_class, row);
    co_return row;
}

Coro db_get(Args<"cls", "db", "primary_id", "model_class"> a) {
    py::handle cls = a.get<"cls">(), db = a.get<"db">(), primary_id = a.get<"primary_id">(),
               model_class = a.get<"model_class">();
    bridge::call_method<"reset_schema">(cls, {db, model_class});
    py::object load = bridge::call_method<"get">(db, {model_class, primary_id});
    py::object row = co_await load;
    bridge::call_method<"check_permission">(tenant_manager(), {row});
    co_return row;
}

// cls.db_get(db, primary_id=..., model_class=...), awaited by the caller.
py::object load_through(py::handle cls, py::handle db, py::handle primary_id, py::handle model_class) {
    return bridge::call_method<"db_get">(cls, {db}, {kw<"primary_id">(primary_id), kw<"model_class">(model_class)});
}

// RecordCrud.read
Coro read_row(Args<"cls", "db", "primary_id", "model_class", "response_class"> a) {
    py::handle cls = a.get<"cls">(), primary_id = a.get<"primary_id">(), model_class = a.get<"model_class">(),
               response_class = a.get<"response_class">();
    py::object load = load_through(cls, a.get<"db">(), primary_id, model_class);
    py::object row = co_await load;
    if (!bridge::truthy(row)) report_missing(cls, primary_id, model_class, kReadMessage);
    if (bridge::truthy(response_class)) co_return validated(response_class, row);
    co_return row;
}

Coro db_update(Args<"cls", "db", "primary_id", "model_class", "update_model"> a) {
    py::handle cls = a.get<"cls">(), db = a.get<"db">(), model_class = a.get<"model_class">();
    py::object load = load_through(cls, db, a.get<"primary_id">(), model_class);
    py::object row = co_await load;
    if (!bridge::truthy(row)) co_return py::none();
    py::object data = payload(a.get<"update_model">());
    py::object fields = bridge::getattr<"model_fields">(model_class);
    for (py::handle item : bridge::call_method<"items">(data)) {
        py::object key = item[py::int_(0)];
        const int known = PySequence_Contains(fields.ptr(), key.ptr());
        if (known < 0) throw py::error_already_set();
        if (known && PyObject_SetAttr(row.ptr(), key.ptr(), py::object(item[py::int_(1)]).ptr()) < 0)
            throw py::error_already_set();
    }
    bridge::call_method<"set_field_with_user_and_tenant">(tenant_manager(), {row});
    bridge::call_method<"add">(db, {row});
    co_return row;
}

Coro update(Args<"cls", "db", "primary_id", "model_class", "update_model", "response_class"> a) {
    py::handle cls = a.get<"cls">(), primary_id = a.get<"primary_id">(), model_class = a.get<"model_class">(),
               response_class = a.get<"response_class">();
    py::object step = bridge::call_method<"db_update">(
        cls, {a.get<"db">()},
        {kw<"primary_id">(primary_id), kw<"model_class">(model_class), kw<"update_model">(a.get<"update_model">())});
    py::object row = co_await step;
    if (!bridge::truthy(row)) report_missing(cls, primary_id, model_class, kUpdateMessage);
    if (bridge::truthy(response_class)) co_return validated(response_class, row);
    co_return row;
}

// RecordCrud._raise_data_not_found_exception
py::object raise_data_not_found(Args<"cls", "primary_id", "model_class", "message"> a) {
    py::handle cls = a.get<"cls">(), primary_id = a.get<"primary_id">(), model_class = a.get<"model_class">(),
               message = a.get<"message">();
    py::object primary_field = bridge::call_method<"get_primary_key_name">(cls, {model_class});
    py::object name = bridge::getattr<"__name__">(model_class);
    py::object opening = PyUnicode_GET_LENGTH(message.ptr()) ? py::reinterpret_borrow<py::object>(message)
                                                             : py::str("数据不存在");
    py::str text = py::str("{}「{}」,请确认 primary_id 真实存在").format(opening, name);
    py::object error = bridge::call(bridge::global<"DataNotFoundException">(), {},
                                    {kw<"message">(text), kw<"model_class">(name),
                                     kw<"primary_field">(primary_field), kw<"primary_id">(primary_id)});
    bridge::raise(error);
}

Coro db_delete(Args<"cls", "db", "primary_id", "model_class"> a) {
    py::handle db = a.get<"db">();
    py::object load = load_through(a.get<"cls">(), db, a.get<"primary_id">(), a.get<"model_class">());
    py::object row = co_await load;
    if (!bridge::truthy(row)) co_return py::bool_(false);
    py::object removal = bridge::call_method<"delete">(db, {row});
    co_await removal;
    co_return py::bool_(true);
}

// RecordCrud.delete
Coro delete_row(Args<"cls", "db", "primary_id", "model_class"> a) {
    py::handle cls = a.get<"cls">(), primary_id = a.get<"primary_id">(), model_class = a.get<"model_class">();
    py::object step = bridge::call_method<"db_delete">(cls, {a.get<"db">(),
               primary_id}, {kw<"model_class">(model_class)});
    py::object deleted = co_await step;
    if (!bridge::truthy(deleted)) report_missing(cls, primary_id, model_class, kDeleteMessage);
    co_return py::bool_(true);
}

// get_primary_key_name: None, the one key column's name, or a list of names.
py::object get_primary_key_name(Args<"cls", "model_class"> a) {
    py::object table = bridge::getattr<"__table__">(a.get<"model_class">());
    py::object columns = bridge::getattr<"columns">(bridge::getattr<"primary_key">(table));
    py::list names;
    for (py::handle column : columns) names.append(bridge::getattr<"name">(column));
    if (names.empty()) return py::none();
    if (names.size() == 1) return names[0];
    return names;
}

// reset_schema: SQLite has no schemas, so the table drops its schema there.
py::object reset_schema(Args<"db", "model_class"> a) {
    py::object dialect = bridge::getattr<"dialect">(bridge::getattr<"bind">(a.get<"db">()));
    if (bridge::equal(bridge::getattr<"name">(dialect), py::str("sqlite")))
        bridge::setattr<"schema">(bridge::getattr<"__table__">(a.get<"model_class">()), py::none());
    return py::none();
}


}  // namespace

PYBIND11_MODULE(record_crud, m) {
    m.doc() = "``RecordCrud``: tenant-aware create, read, update and delete of single rows inside the caller's "
              "session; a missing row raises ``DataNotFoundException``.";
    bridge::init_module(m);
    for (const char* name : {"Type", "Any", "Union"}) bridge::bind_from(m, "typing", name);
    bridge::bind_from(m, "sqlmodel.ext.asyncio.session", "AsyncSession");
    bridge::bind_relative(m, "..exception.fault_types", "DataNotFoundException");
    bridge::bind_relative(m, "..tools.tenant_manager", "TenantManager");
    for (const char* name : {"SQLModelDB", "SQLModelCreate", "SQLModelUpdate", "SQLModelResponse"})
        bridge::bind_relative(m, "..type.var", name);

    auto db = [] { return arg("db").ann("AsyncSession"); };
    auto primary_id = [] { return arg("primary_id").integer().ann("int"); };
    auto model_class = [] { return kwarg("model_class").ann("Type[SQLModelDB]"); };
    auto response_class = [] { return kwarg("response_class").def_none().ann("Type[SQLModelResponse]"); };
    const bridge::Methods crud(m, "RecordCrud");
    bridge::new_class(
        m, "RecordCrud", {bridge::object_class()},
        {crud.class_method("db_insert", {db(), model_class(), kwarg("create_model").ann("Union[SQLModelCreate, dict]")},
                           db_insert, py::str("SQLModelDB"), "校验新数据, 写入用户与租户字段后加入会话 (不刷新、不提交)"),
         crud.class_method("create",
                           {db(), model_class(), kwarg("create_model").ann("Union[SQLModelCreate, dict]"),
                            response_class()},
                           create, py::str("Union[SQLModelDB, SQLModelResponse]"), "新增一行, 按需转换为响应模型"),
         crud.class_method("db_get", {db(), primary_id(), model_class()}, db_get, py::str("Union[SQLModelDB, None]"),
                           "按主键读取一行并做租户权限检查, 不存在时为 None"),
         crud.class_method("read", {db(), primary_id(), model_class(), response_class()}, read_row,
                           py::str("Union[SQLModelDB, SQLModelResponse]"),
                           "按主键读取一行, 不存在时抛出 DataNotFoundException"),
         crud.class_method("db_update",
                           {db(), primary_id(), model_class(), kwarg("update_model").ann("Union[SQLModelUpdate, dict]")},
                           db_update, py::str("Union[SQLModelDB, None]"),
                           "把更新数据赋给已读取的行, 写入用户与租户字段后加入会话, 不存在时为 None"),
         crud.class_method("update",
                           {db(), primary_id(), model_class(), kwarg("update_model").ann("Union[SQLModelUpdate, dict]"),
                            response_class()},
                           update, py::str("Union[SQLModelDB, SQLModelResponse]"),
                           "更新一行, 不存在时抛出 DataNotFoundException"),
         crud.class_method("_raise_data_not_found_exception",
                           {arg("primary_id").integer().ann("int"), arg("model_class").ann("Type[SQLModelDB]"),
                            arg("message").str().ann("str")},
                           raise_data_not_found, py::str("None"),
                           "抛出带模型名、主键字段与主键值的 DataNotFoundException"),
         crud.class_method("db_delete", {db(), primary_id(), model_class()}, db_delete, py::str("bool"),
                           "删除一行, 不存在时为 False"),
         crud.class_method("delete", {db(), primary_id(), model_class()}, delete_row, py::str("bool"),
                           "删除一行, 不存在时抛出 DataNotFoundException"),
         crud.class_method("get_primary_key_name", {arg("model_class").ann("Type[SQLModelDB]")}, get_primary_key_name,
                           py::str("Any"), "主键列名: 无主键为 None, 单列为文本, 多列为列表"),
         crud.static_method("reset_schema", {db(), arg("model_class").ann("Type[SQLModelDB]")}, reset_schema,
                            py::str("None"), "SQLite 不支持 schema: 在 sqlite 会话上清除表的 schema")},
        "多租户感知的单行增删改查服务 (无状态; 会话及其事务归调用方所有)");
}
