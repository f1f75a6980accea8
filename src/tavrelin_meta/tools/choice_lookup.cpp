// tavrelin_meta.tools.choice_lookup: the enumeration fields of a metadata schema and the
// values of chosen fields, for the selects and cascades of front-end forms.
//
// ChoiceLookup only reads, through QueryService, in the caller's session. The public class
// methods reach every inner step through `cls`, so a subclass can replace one.
#include <bridge/bridge.hpp>

namespace py = pybind11;
using bridge::arg;
using bridge::ArgsOf;
using bridge::Coro;
using bridge::kw;
using bridge::kwarg;

namespace {

// The size sent with every query description built here, for both field lists and value trees.
constexpr long kPageSize = 1000;

// {"field": ..., "op": ..., "val": ...}, keys in that order.
py::dict condition(const char* field, py::handle op, py::handle val) {
    // Keys are inserted in field, op, val order, and a dict keeps that order.
    py::dict entry;
    entry["field"] = field;
    entry["op"] = op;
    entry["val"] = val;
    return entry;
}

bool not_equal(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    // A failed comparison (-1) is turned into the pending Python exception.
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The schema row named `schema_name`, or None; the name travels as a bound value.
Coro find_schema(py::object db, py::object schema_name) {
    py::object query_one = bridge::getattr<"query_columns_one">(bridge::global<"QueryService">());
    // The schema is matched by plain equality on schema_name.
    py::dict where = condition("schema_name", py::str("="), schema_name);
    py::object pending = bridge::call(
        query_one, {}, {kw<"db">(db), kw<"model_class">(bridge::global<"MetaSchema">()), kw<"condition">(where)});
    py::object schema = co_await pending;
    co_return schema;
}

// await QueryService.query(db, query_request=QueryRequest(**description), model_class=EnumField,
//                          response_class=EnumFieldResponse)
Coro run_query(py::object db, py::object description) {
    py::object query = bridge::getattr<"query">(bridge::global<"QueryService">());
    py::dict keywords;
    // PyDict_Merge with override 1 copies the description's keys into a fresh dict, so they reach
    // QueryRequest as keywords. The description must therefore be a mapping with string keys.
    if (PyDict_Merge(keywords.ptr(), description.ptr(), 1) < 0) throw py::error_already_set();
    py::object request = bridge::call(bridge::global<"QueryRequest">(), py::tuple(), keywords);
    py::object pending = bridge::call(query, {db},
                                      {kw<"query_request">(request), kw<"model_class">(bridge::global<"EnumField">()),
                                       kw<"response_class">(bridge::global<"EnumFieldResponse">())});
    py::object result = co_await pending;
    co_return result;
}

// One field-values query, its tree pruned of "tag".
Coro query_values(py::object cls, py::object db, py::object meta_schema_id, py::object key_op, py::object key_value,
                  py::object enum_pid) {
    // The description comes from cls._get_query_request_flied, so a subclass override changes
    // every value query.
    py::object description = bridge::call(bridge::getattr<"_get_query_request_flied">(cls), {},
                                          {kw<"meta_schema_id">(meta_schema_id), kw<"key_op">(key_op),
                                           kw<"key_value">(key_value), kw<"enum_pid">(enum_pid)});
    py::object tree = co_await run_query(db, description);
    py::list remove_attrs;
    remove_attrs.append(py::str("tag"));
    // The result is a tree, because values_description asks for the tree format. Pruning follows
    // the "children" key.
    py::object pruned = bridge::call(
        bridge::getattr<"remove_node_attr">(bridge::global<"CoreUtil">()), {},
        {kw<"nodes">(tree), kw<"children_node_name">(py::str("children")), kw<"remove_attrs">(remove_attrs)});
    co_return pruned;
}

// The parameters that several members share.
namespace param {
constexpr auto db = arg<"db">().ann("AsyncSession");
constexpr auto quest_request = arg<"quest_request">().ann("ChoiceLookupRequest");
}  // namespace param

constexpr auto query_schema_def = bridge::def("query_schema", arg<"cls">(), kwarg<"schema_name">(),
                                              kwarg<"db">().ann("AsyncSession"));
Coro query_schema(ArgsOf<query_schema_def> a) {
    py::object cls = a.ref<"cls">(), db = a.ref<"db">();
    py::object schema = co_await find_schema(db, a.ref<"schema_name">());
    // An unknown schema name gives an empty list, not an error.
    if (schema.is_none()) co_return py::list();
    // The description is built through cls, so a subclass can change which fields are listed.
    py::object description = bridge::call_method<"_get_query_request_schema">(
        cls, {bridge::getattr<"meta_schema_id">(schema)});
    py::object result = co_await run_query(db, description);
    co_return result;
}

// The result nodes of one of the three paths, chosen on `key` and `pid`.
Coro gather_nodes(py::object cls, py::object db, py::object request, py::object schema) {
    py::object key = bridge::getattr<"key">(request);
    // An empty or None key takes the all-fields path, so pid is never read on that path.
    if (!bridge::truthy(key)) {
        py::object pending = bridge::call_method<"_query_field_all">(cls, {db, schema});
        py::object nodes = co_await pending;
        co_return nodes;
    }
    // py::len means key must be sized. Its length also sets how many "-1" entries the no-parent
    // check expects.
    const std::size_t count = py::len(key);
    py::int_ key_length(count);
    py::object pid = bridge::getattr<"pid">(request);
    py::list no_parents(count);
    for (std::size_t i = 0; i < count; ++i) no_parents[i] = py::str("-1");
    // The equality test is against a list of count "-1" strings, so only a list of exactly that
    // length and content matches. For example, key ["a","b"] with pid ["-1","-1"] takes the
    // single-query path, while pid ["-1","7"] or a tuple ("-1","-1") takes the per-key path.
    if (pid.is_none() || bridge::equal(pid, no_parents)) {
        py::object pending = bridge::call_method<"_query_field_no_pid">(cls, {db, key_length, request, schema});
        py::object nodes = co_await pending;
        co_return nodes;
    }
    // One query per key, each finished before the next starts.
    py::list nodes;
    // The index sent with each key picks that key's parent from pid. A pid shorter than key makes
    // _query_field_pid fail with IndexError.
    py::object keys = bridge::steal(PyObject_GetIter(key.ptr()));
    Py_ssize_t index = 0;
    while (PyObject* next = PyIter_Next(keys.ptr())) {
        py::object key_value = py::reinterpret_steal<py::object>(next);
        py::object step = bridge::getattr<"_query_field_pid">(cls);
        py::object pending = bridge::call(step, {db, py::int_(index++), key_value, request, schema});
        py::object part = co_await pending;
        // The nodes of all keys are concatenated in key order.
        bridge::call_method<"extend">(nodes, {part});
    }
    // PyIter_Next returns null both at the end and on error, so this check separates the two
    // cases.
    if (PyErr_Occurred()) throw py::error_already_set();
    co_return nodes;
}

// The answer: node key -> values; a display name from `name` replaces the field name.
py::dict answer_of(py::handle request, py::handle nodes) {
    py::object key = bridge::getattr<"key">(request), name = bridge::getattr<"name">(request);
    // Display names are used only when both key and name are truthy.
    const bool named = bridge::truthy(key) && bridge::truthy(name);
    py::str name_key("name"), children_key("children");
    py::dict answer;
    for (py::handle node : nodes) {
        py::object node_key = bridge::get_item(node, name_key);
        // The display name is taken at the position of the node's name in key. For example, key
        // ["color","size"], name ["Color","Size"] and node name "size" give index 1, so the answer
        // key is "Size". A node name absent from key raises ValueError from list.index.
        if (named) node_key = bridge::get_item(name, bridge::call_method<"index">(key, {node_key}));
        py::object values = bridge::contains(node, children_key) ? bridge::get_item(node, children_key) : py::none();
        // A missing or None "children" becomes an empty list. Nodes sharing a key overwrite
        // earlier ones, so the last one wins.
        answer[node_key] = values.is_none() ? py::list() : values;
    }
    return answer;
}

constexpr auto query_field_def = bridge::def("query_field", arg<"cls">(), kwarg<"db">().ann("AsyncSession"),
                                             kwarg<"schema_name">(),
                                             kwarg<"quest_request">().ann("ChoiceLookupRequest"));
Coro query_field(ArgsOf<query_field_def> a) {
    py::object cls = a.ref<"cls">(), db = a.ref<"db">(), request = a.ref<"quest_request">();
    py::object schema = co_await find_schema(db, a.ref<"schema_name">());
    // An unknown schema name gives an empty dict, matching the dict shape of a normal answer.
    if (schema.is_none()) co_return py::dict();
    py::object nodes = co_await gather_nodes(cls, db, request, schema);
    co_return answer_of(request, nodes);
}

constexpr auto query_field_pid_def = bridge::def("_query_field_pid", arg<"cls">(), param::db, arg<"index">(),
                                                 arg<"key_value">(), param::quest_request, arg<"schema">());
Coro query_field_pid(ArgsOf<query_field_pid_def> a) {
    py::object meta_schema_id = bridge::getattr<"meta_schema_id">(a.get<"schema">());
    // The parent for this key is pid at the same position as the key.
    py::object enum_pid = bridge::get_item(bridge::getattr<"pid">(a.get<"quest_request">()), a.get<"index">());
    py::object nodes = co_await query_values(a.ref<"cls">(), a.ref<"db">(), meta_schema_id, py::str("="),
                                             a.ref<"key_value">(), enum_pid);
    co_return nodes;
}

constexpr auto query_field_no_pid_def = bridge::def("_query_field_no_pid", arg<"cls">(), param::db, arg<"key_length">(),
                                                    param::quest_request, arg<"schema">());
Coro query_field_no_pid(ArgsOf<query_field_no_pid_def> a) {
    py::object meta_schema_id = bridge::getattr<"meta_schema_id">(a.get<"schema">());
    // A comparison failure is turned into the pending Python exception.
    const int many = PyObject_RichCompareBool(a.get<"key_length">().ptr(), py::int_(1).ptr(), Py_GT);
    if (many < 0) throw py::error_already_set();
    py::object key = bridge::getattr<"key">(a.get<"quest_request">());
    // A single key is compared with "=", and several keys use "in" with the whole list. For
    // example, ["color"] gives ("=", "color"), while ["color","size"] gives ("in",
    // ["color","size"]). enum_pid is None, so no parent filter is added.
    py::object key_value = many ? key : bridge::get_item(key, py::int_(0));
    py::object nodes = co_await query_values(a.ref<"cls">(), a.ref<"db">(), meta_schema_id, py::str(many ? "in" : "="),
                                             key_value, py::none());
    co_return nodes;
}

constexpr auto query_field_all_def = bridge::def("_query_field_all", arg<"cls">(), param::db, arg<"schema">());
Coro query_field_all(ArgsOf<query_field_all_def> a) {
    py::object meta_schema_id = bridge::getattr<"meta_schema_id">(a.get<"schema">());
    // With no op, value or parent, the query returns the values of every active field of the
    // schema.
    py::object nodes = co_await query_values(a.ref<"cls">(), a.ref<"db">(), meta_schema_id, py::none(), py::none(),
                                             py::none());
    co_return nodes;
}

constexpr auto values_description_def = bridge::def("_get_query_request_flied", arg<"cls">(), arg<"meta_schema_id">(),
                                                    arg<"key_op">(), arg<"key_value">(), arg<"enum_pid">());
py::object values_description(ArgsOf<values_description_def> a) {
    py::handle meta_schema_id = a.get<"meta_schema_id">(), key_op = a.get<"key_op">(), key_value = a.get<"key_value">(),
               enum_pid = a.get<"enum_pid">();
    py::list fields;
    // The field strings are passed to QueryRequest as they are. Their columns and aliases are read
    // by QueryService.
    fields.append(py::str("field_name as name, field_label as label"));
    fields.append(py::str("EnumValues.enum_label as label,EnumValues.enum_value as value"));
    fields.append(py::str("EnumValues.enum_disabled as disabled"));

    py::list filter;
    filter.append(condition("meta_schema_id", py::str("="), meta_schema_id));
    filter.append(condition("is_active", py::str("="), py::bool_(true)));
    // The field_name filter is added only when both op and value are given. Passing None for
    // either, as query_field_all does, selects all active fields.
    if (!key_op.is_none() && !key_value.is_none()) filter.append(condition("field_name", key_op, key_value));

    py::list filter_relation;
    filter_relation.append(condition("EnumValues.is_active", py::str("="), py::bool_(true)));
    // A None or "-1" parent adds no enum_pid filter, so those values are returned whatever their
    // parent.
    if (!enum_pid.is_none() && not_equal(enum_pid, py::str("-1")))
        filter_relation.append(condition("EnumValues.enum_pid", py::str("="), enum_pid));

    py::list relation;
    relation.append(py::str("EnumValues"));

    py::dict description;
    description["fields"] = fields;
    description["filter"] = filter;
    description["filter_relation"] = filter_relation;
    description["relation"] = relation;
    // The tree format is why query_values prunes through "children" and answer_of reads each
    // node's "children".
    description["format"] = "tree";
    description["size"] = kPageSize;
    return description;
}

constexpr auto schema_description_def = bridge::def("_get_query_request_schema", arg<"cls">(), arg<"meta_schema_id">());
// Builds a flat query for the schema's active fields, giving name and label only and no
// enumeration values.
py::object schema_description(ArgsOf<schema_description_def> a) {
    py::list fields;
    fields.append(py::str("field_name as name"));
    fields.append(py::str("field_label as label"));
    py::list filter;
    filter.append(condition("meta_schema_id", py::str("="), a.get<"meta_schema_id">()));
    filter.append(condition("is_active", py::str("="), py::bool_(true)));

    py::dict description;
    description["fields"] = fields;
    description["filter"] = filter;
    description["format"] = "list";
    description["size"] = kPageSize;
    return description;
}

}  // namespace

PYBIND11_MODULE(choice_lookup, m) {
    m.doc() =
        "``ChoiceLookup``: the active enumeration fields of a schema, and the values of chosen fields as "
        "label and value lists or trees.";
    bridge::init_module(m);
    // The bound names become module globals, which the helpers above read through bridge::global.
    for (const char* name : {"AsyncSession", "QueryRequest", "QueryService", "CoreUtil"})
        bridge::bind_from(m, "tavrelin_core", name);
    bridge::bind_relative(m, "..generate.entity_table.meta_schema", "MetaSchema");
    bridge::bind_relative(m, "..generate.entity_table.sys_enum_field", "EnumField");
    bridge::bind_relative(m, "..generate.entity_table.sys_enum_field", "EnumFieldResponse");
    bridge::bind_relative(m, "..schema.enum", "ChoiceLookupRequest");

    const bridge::Methods lookup(m, "ChoiceLookup");
    // Every member is a class method, so each inner step is reached through cls.
    bridge::new_class(
        m, "ChoiceLookup", {},
        {lookup.class_method(query_schema_def, query_schema), lookup.class_method(query_field_def, query_field),
         lookup.class_method(query_field_pid_def, query_field_pid),
         lookup.class_method(query_field_no_pid_def, query_field_no_pid),
         lookup.class_method(query_field_all_def, query_field_all),
         lookup.class_method(values_description_def, values_description),
         lookup.class_method(schema_description_def, schema_description)});
}
