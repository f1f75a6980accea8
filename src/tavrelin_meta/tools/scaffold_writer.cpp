// tavrelin_meta.tools.scaffold_writer: the code generator.
//
// ScaffoldWriter renders, per table or view of a metadata schema, a Vue page and a Python
// entity through Jinja2 templates (entities formatted with Black), writes them into the
// "generate" folders beside the maintained files, adds the missing package files and rewrites
// the schema's settings module. Only the metadata queries suspend; rendering, formatting and
// file work run synchronously inside the coroutines.
#include <bridge/bridge.hpp>

#include "text_file.hpp"
#include "vue_comment.hpp"

#include <initializer_list>

namespace py = pybind11;
using bridge::arg;
using bridge::ArgsOf;
using bridge::concat;
using bridge::Coro;
using bridge::format;
using bridge::id;
using bridge::kw;

namespace {

// ------------------------------------------------------------------ small helpers

py::object none() { return py::none(); }

// Parameters that several methods share.
namespace param {
template <bridge::fixed_string Name>
constexpr auto text = arg<Name>().str().ann("str");
template <bridge::fixed_string Name>
constexpr auto names = arg<Name>().list().ann("list[str]");
}  // namespace param

// a / b with pathlib's "/" operator.
py::object join(py::handle a, py::handle b) { return bridge::steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

py::object path_of(py::handle base, std::initializer_list<py::handle> segments) {
    py::object path = py::reinterpret_borrow<py::object>(base);
    for (py::handle s : segments) path = join(path, s);
    return path;
}

// The parent of the project root: every output folder is relative to it.
py::object output_base() {
    py::object root = bridge::call_method<"get_root_path">(bridge::global<"CoreUtil">());
    return bridge::getattr<"parent">(root);
}

// Writes `text` as the whole content of the file at `path` (UTF-8, line feeds as the platform's
// line end), creating it when missing. The file is overwritten and then cut at the new end
// rather than emptied when opened: on ext4 an open that empties a file makes the close wait for
// the data to be written out (its replace-via-truncate safeguard), milliseconds per file.
void write_text(py::handle path, py::handle text) {
    py::object os = bridge::import("os");
    py::object flags = bridge::getattr<"O_WRONLY">(os) | bridge::getattr<"O_CREAT">(os);
    py::object fd = bridge::call(bridge::getattr<"open">(os), {path, flags, py::int_(0666)});
    scaffold::use_then_close(scaffold::open_utf8(fd, "w"), [&](py::handle file) {
        bridge::call_method<"write">(file, {text});
        bridge::call_method<"truncate">(file);
    });
}

// A name that becomes one folder or file name must be exactly that: never empty, "." or "..",
// and free of "/", "\" and NUL, so that no metadata or caller value can place a file outside
// its schema's folder. Values that are no text are left to the path join, which refuses them.
void require_plain_name(py::handle name, const char* what) {
    PyObject* s = name.ptr();
    if (!PyUnicode_Check(s)) return;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    bool bad = n == 0 || PyUnicode_CompareWithASCIIString(s, ".") == 0 ||
               PyUnicode_CompareWithASCIIString(s, "..") == 0;
    for (Py_UCS4 c : {Py_UCS4('/'), Py_UCS4('\\'), Py_UCS4('\0')}) bad = bad || PyUnicode_FindChar(s, c, 0, n, 1) >= 0;
    if (!bad) return;
    PyErr_Format(PyExc_ValueError,
                 "%s %R is refused: it must be one plain folder or file name "
                 "(not empty, '.' or '..', and without '/', '\\' or NUL)",
                 what, s);
    throw py::error_already_set();
}

// An entity is a module of the generated package: its name must be a Python identifier, and
// never "__init__", whose file is the package's own. Values that are no text are left alone.
void require_module_name(py::handle name, const char* what) {
    PyObject* s = name.ptr();
    if (!PyUnicode_Check(s)) return;
    const int identifier = PyUnicode_IsIdentifier(s);
    if (identifier < 0) throw py::error_already_set();
    if (identifier && PyUnicode_CompareWithASCIIString(s, "__init__") != 0) return;
    PyErr_Format(PyExc_ValueError,
                 "%s %R is refused: an entity's name must be a Python identifier other than '__init__' "
                 "(it becomes a module of the generated package)",
                 what, s);
    throw py::error_already_set();
}

// The schema name of a model's schema row, checked when it is a text. A model without one is
// left alone here: rendering it fails as it always has.
void require_plain_model_schema(py::handle model) {
    py::object row = bridge::optional_attr<"MetaSchema">(model);
    if (!row) return;
    if (py::object name = bridge::optional_attr<"schema_name">(row)) require_plain_name(name, "schema name");
}

// `first, second = pair`, with the host's unpacking errors.
std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    py::object items = bridge::steal(PySequence_Tuple(pair.ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (n != 2) {
        if (n < 2) PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        else PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", n);
        throw py::error_already_set();
    }
    return {items[py::int_(0)], items[py::int_(1)]};
}

py::object converter(PyObject* operation, std::initializer_list<py::handle> args) {
    return bridge::call(bridge::getattr(bridge::global<"MetaConverter">(), operation), args);
}

// ------------------------------------------------------------------ constructor, column filter

constexpr auto writer_init_def = bridge::def("__init__", arg<"self">(), arg<"db">().def_none().ann("AsyncSession"));
py::object writer_init(ArgsOf<writer_init_def> a) {
    py::handle self = a.get<"self">();
    bridge::setattr<"_db">(self, a.get<"db">());
    py::object folder = bridge::call_method<"get_path">(bridge::global<"CoreUtil">(), {id<"templates">()});
    py::object jinja2 = bridge::global<"jinja2">();
    py::object loader = bridge::call(bridge::getattr<"FileSystemLoader">(jinja2), {folder});
    py::object env = bridge::call(bridge::getattr<"Environment">(jinja2), {},
                                  {kw<"loader">(loader), kw<"trim_blocks">(Py_True), kw<"lstrip_blocks">(Py_True),
                                   kw<"keep_trailing_newline">(Py_True)});
    // tojson writes texts as they are (labels stay readable in pages); it still escapes <, >, &
    // and ' so that no value can close a script block
    py::dict dumps_options;
    dumps_options[id<"sort_keys">()] = py::bool_(true);
    dumps_options[id<"ensure_ascii">()] = py::bool_(false);
    bridge::set_item(bridge::getattr<"policies">(env), id<"json.dumps_kwargs">(), dumps_options);
    bridge::setattr<"_env">(self, env);
    bridge::set_item(bridge::getattr<"filters">(env), id<"format_column">(), bridge::getattr<"format_column">(self));
    return none();
}

// "name: type = clazz(p1, p2)"
constexpr auto format_column_def =
    bridge::def("format_column", arg<"cls">(), arg<"column">().ann("TemplateColumn")).returns("str");
py::object format_column(ArgsOf<format_column_def> a) {
    py::handle column = a.get<"column">();
    py::object name = format(bridge::getattr<"name">(column));
    py::object type = format(bridge::getattr<"type">(column));
    py::object clazz = format(bridge::getattr<"clazz">(column));
    py::object params = bridge::steal(PyUnicode_Join(id<", ">(), bridge::getattr<"params">(column).ptr()));
    return concat({name, id<": ">(), type, id<" = ">(), clazz, id<"(">(), params, id<")">()});
}

// ------------------------------------------------------------------ the template record

// The first true value among the named attributes of `clazz` (a missing one reads as none),
// else the value read for the last name; none for a false `clazz`.
py::object get_attr(py::handle clazz, std::initializer_list<PyObject*> attr_names) {
    if (!bridge::truthy(clazz)) return none();
    py::object result = none();
    for (PyObject* name : attr_names) {
        result = bridge::optional_attr(clazz, name);
        if (!result) result = none();
        if (bridge::truthy(result)) return result;
    }
    return result;
}

// The column names of the model's foreign-key constraints, in order.
py::list foreign_fields(py::handle model) {
    py::list fields;
    py::object loads = bridge::getattr<"loads">(bridge::global<"json">());
    for (py::handle constraint : bridge::getattr<"MetaConstraints">(model)) {
        if (!bridge::equal(bridge::getattr<"constr_type">(constraint), id<"foreign_key">())) continue;
        py::object names = bridge::call(loads, {bridge::getattr<"constr_columns">(constraint)});
        for (py::handle name : names) fields.append(name);
    }
    return fields;
}

constexpr auto get_template_clazz_def = bridge::def("_get_template_clazz", arg<"database_model">(), arg<"is_view">());
py::object get_template_clazz(ArgsOf<get_template_clazz_def> a) {
    py::handle model = a.get<"database_model">(), is_view = a.get<"is_view">();
    py::object schema_name = get_attr(bridge::getattr<"MetaSchema">(model), {id<"schema_name">()});
    py::object table_name = get_attr(model, {id<"table_name">()});
    py::object view_name = get_attr(model, {id<"view_name">()});
    py::object comment = get_attr(model, {id<"comment">()});
    py::object file_name = converter(id<"get_file_name">(), {get_attr(model, {id<"table_name">(), id<"view_name">()})});
    py::object class_name = converter(id<"get_camel_name">(),
                                      {get_attr(model, {id<"table_name">(), id<"view_name">()})});

    py::object record = bridge::call(
        bridge::global<"TemplateClazz">(), {},
        {kw<"schema_name">(schema_name), kw<"table_name">(table_name), kw<"view_name">(view_name),
         kw<"comment">(comment), kw<"file_name">(file_name), kw<"class_name">(class_name), kw<"table_args">(id<"">())});
    bridge::setattr<"from_imports">(record, converter(id<"get_from_import">(), {model, is_view}));
    bridge::setattr<"table_args">(record, converter(id<"get_table_args">(), {model, is_view}));

    py::list foreign = bridge::truthy(is_view) ? py::list() : foreign_fields(model);
    bridge::setattr<"database_columns">(record, converter(id<"get_database_columns">(), {model, foreign}));
    bridge::setattr<"response_columns">(record, converter(id<"get_response_columns">(), {model, foreign}));
    if (!bridge::truthy(is_view)) {
        bridge::setattr<"create_columns">(record, converter(id<"get_create_columns">(), {model, foreign}));
        bridge::setattr<"update_columns">(record, converter(id<"get_update_columns">(), {model, foreign}));
        bridge::setattr<"relation_columns">(record, converter(id<"get_relation_columns">(), {model}));
    }
    return record;
}

// The twelve keys every template receives, in this order.
py::dict template_context(py::handle record) {
    py::dict context;
    PyObject* const keys[] = {id<"schema_name">(),      id<"class_name">(),       id<"table_name">(),
                              id<"view_name">(),        id<"comment">(),          id<"from_imports">(),
                              id<"database_columns">(), id<"response_columns">(), id<"create_columns">(),
                              id<"update_columns">(),   id<"relation_columns">(), id<"table_args">()};
    for (PyObject* key : keys) bridge::set_item(context, key, bridge::getattr(record, key));
    return context;
}

// Python source as Black writes it at the generator's width.
py::object formatted(py::handle text) {
    py::object black = bridge::global<"black">();
    py::object mode = bridge::call(
        bridge::getattr<"FileMode">(black), {},
        {kw<"line_length">(py::int_(110)), kw<"string_normalization">(Py_True), kw<"is_pyi">(Py_False)});
    return bridge::call(bridge::getattr<"format_str">(black), {text}, {kw<"mode">(mode)});
}

constexpr auto render_template_def = bridge::def("_render_template", arg<"self">(), arg<"schema_model">(),
                                                 arg<"template_name">(), arg<"is_view">().def(true));
Coro render_template(ArgsOf<render_template_def> a) {
    py::handle self = a.get<"self">(), template_name = a.get<"template_name">();
    py::object record = bridge::call_method<"_get_template_clazz">(self, {a.get<"schema_model">(), a.get<"is_view">()});
    py::object env = bridge::getattr<"_env">(self);
    py::object tmpl = bridge::call_method<"get_template">(env, {template_name});
    py::dict context = template_context(record);
    py::object text = bridge::call_method<"render">(tmpl, {context});
    if (bridge::truthy(bridge::call_method<"endswith">(template_name, {id<"_entity.txt">()}))) text = formatted(text);
    co_return text;
}

// ------------------------------------------------------------------ placement

// "# " before every line, CR-LF reduced to LF, one LF at the end.
py::object commented_out(py::handle content) {
    py::object text = bridge::steal(PyUnicode_Replace(content.ptr(), id<"\r\n">(), id<"\n">(), -1));
    text = bridge::steal(PyUnicode_Replace(text.ptr(), id<"\n">(), id<"\n# ">(), -1));
    return concat({id<"# ">(), text, id<"\n">()});
}

constexpr auto save_template_file_def = bridge::def("_save_template_file", arg<"self">(), arg<"content">(),
                                                    arg<"output_path">(), arg<"child_path">(), arg<"schema_name">(),
                                                    arg<"file_name">(), arg<"file_suffix">());
Coro save_template_file(ArgsOf<save_template_file_def> a) {
    py::handle self = a.get<"self">(), content = a.get<"content">(), output_path = a.get<"output_path">(),
               child_path = a.get<"child_path">(), schema_name = a.get<"schema_name">(),
               file_name = a.get<"file_name">(), file_suffix = a.get<"file_suffix">();
    require_plain_name(schema_name, "schema name");
    require_plain_name(file_name, "file name");
    if (bridge::equal(file_suffix, id<"py">())) require_module_name(file_name, "file name");
    py::object schema_folder = path_of(output_base(), {output_path, schema_name});
    py::object file = concat({format(file_name), id<".">(), format(file_suffix)});
    const bool maintained = bridge::truthy(bridge::call_method<"exists">(path_of(schema_folder, {child_path, file})));

    py::object target = path_of(schema_folder, {id<"generate">(), child_path});
    bridge::call_method<"mkdir">(target, {}, {kw<"parents">(Py_True), kw<"exist_ok">(Py_True)});
    py::object copy = join(target, file);
    write_text(copy, content);

    if (bridge::equal(file_suffix, id<"py">())) {
        if (maintained) write_text(copy, commented_out(content));
        py::object walk = bridge::call_method<"_save_package_init_file">(self, {target, schema_name});
        co_await walk;
    } else if (bridge::equal(file_suffix, id<"vue">()) && maintained) {
        bridge::call_method<"comment_vue_file">(self, {copy});
    }
    co_return none();
}

// Walks up from save_path, adding each missing "__init__.py", and ends at the folder named
// like the schema. Started from {schema}/generate/{child}, that folder is the third one; the
// walk never climbs past the third folder, so it never writes into the output folder or
// above it, nor past the top of the file system.
constexpr auto save_package_init_file_def = bridge::def("_save_package_init_file", arg<"self">(), arg<"save_path">(),
                                                        arg<"schema_name">());
Coro save_package_init_file(ArgsOf<save_package_init_file_def> a) {
    py::handle self = a.get<"self">(), schema_name = a.get<"schema_name">();
    py::object current = a.ref<"save_path">();
    for (int handled = 1;; ++handled) {
        py::object init = join(current, id<"__init__.py">());
        if (!bridge::truthy(bridge::call_method<"exists">(init))) {
            py::object tmpl = bridge::call_method<"get_template">(bridge::getattr<"_env">(self),
                                                                  {id<"package_init.txt">()});
            write_text(init, bridge::call_method<"render">(tmpl, {py::dict()}));
        }
        if (bridge::equal(bridge::getattr<"name">(current), schema_name)) break;
        py::object parent = bridge::getattr<"parent">(current);
        if (handled == 3 || bridge::equal(parent, current)) break;
        current = parent;
    }
    co_return none();
}

constexpr auto save_template_def = bridge::def(
    "_save_template", arg<"self">(), arg<"file_type">(), arg<"result_model">(), arg<"schema_name">(),
    arg<"file_name">(), arg<"tmpl_content">(), arg<"meta_type">().ann("Literal['table', 'view']"));
Coro save_template(ArgsOf<save_template_def> a) {
    py::handle self = a.get<"self">(), file_type = a.get<"file_type">(), model = a.get<"result_model">(),
               schema_name = a.get<"schema_name">(), file_name = a.get<"file_name">(),
               content = a.get<"tmpl_content">(), meta_type = a.get<"meta_type">();
    py::object save;
    if (bridge::contains(file_type, id<"vue">())) {
        py::object output = bridge::getattr<"output_frontend">(bridge::getattr<"MetaSchema">(model));
        save = bridge::call(bridge::getattr<"_save_template_file">(self), {},
                            {kw<"content">(content), kw<"schema_name">(schema_name), kw<"file_name">(file_name),
                             kw<"output_path">(output), kw<"child_path">(meta_type), kw<"file_suffix">(id<"vue">())});
    } else if (bridge::contains(file_type, id<"entity">())) {
        py::object output = bridge::getattr<"output_backend">(bridge::getattr<"MetaSchema">(model));
        py::object child = concat({id<"entity_">(), format(meta_type)});
        save = bridge::call(bridge::getattr<"_save_template_file">(self), {},
                            {kw<"content">(content), kw<"schema_name">(schema_name), kw<"file_name">(file_name),
                             kw<"output_path">(output), kw<"child_path">(child), kw<"file_suffix">(id<"py">())});
    }
    if (save) co_await save;
    co_return none();
}

// The schema's settings module.
constexpr auto save_template_config_def = bridge::def("_save_template_config", arg<"self">(), arg<"model">());
py::object save_template_config(ArgsOf<save_template_config_def> a) {
    py::handle self = a.get<"self">(), model = a.get<"model">();
    auto schema_field = [&](PyObject* name) { return bridge::getattr(bridge::getattr<"MetaSchema">(model), name); };
    py::object tmpl = bridge::call_method<"get_template">(bridge::getattr<"_env">(self), {id<"model_config.txt">()});
    py::object router_name = schema_field(id<"router_name">());
    if (!bridge::truthy(router_name)) router_name = schema_field(id<"schema_name">());
    py::object router_tags = schema_field(id<"router_tags">());
    if (!bridge::truthy(router_tags)) router_tags = py::reinterpret_borrow<py::object>(id<"">());

    py::dict values;
    values[id<"engine_name">()] = schema_field(id<"engine_name">());
    values[id<"schema_name">()] = schema_field(id<"schema_name">());
    values[id<"router_name">()] = router_name;
    values[id<"router_tags">()] = router_tags;
    // formatted like the entities, so that the settings module passes the same Black check
    py::object text = formatted(bridge::call_method<"render">(tmpl, {values}));

    py::object schema_name = schema_field(id<"schema_name">());
    require_plain_name(schema_name, "schema name");
    py::object path = path_of(output_base(),
                              {schema_field(id<"output_backend">()), schema_name, id<"meta_config.py">()});
    write_text(path, text);
    return none();
}

// ------------------------------------------------------------------ render drivers

// Reads one table or view and renders each requested kind, then the settings module.
Coro render_one(py::object self, py::object schema_name, py::object name, py::object files, bool is_view) {
    PyObject* const query = is_view ? id<"query_metaview">() : id<"query_metatable">();
    py::object read = bridge::call(bridge::getattr(bridge::global<"MetaQuery">(), query),
                                   {bridge::getattr<"_db">(self), schema_name, name}, {kw<"is_active">(Py_True)});
    py::object model = co_await read;
    // The settings module is placed by the model's own schema name: check it before any write.
    if (bridge::contains(files, id<"entity">())) require_plain_model_schema(model);

    py::dict result;
    PyObject* const prefix = is_view ? id<"view_">() : id<"table_">();
    PyObject* const meta_type = is_view ? id<"view">() : id<"table">();
    py::object is_view_flag = py::bool_(is_view);
    // Indexed like a Python for loop over a list, so a list changed meanwhile is read as it is.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files.ptr()); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(files.ptr(), i));
        if (!bridge::equal(item, id<"vue">()) && !bridge::equal(item, id<"entity">())) continue;
        py::object template_name = concat({prefix, format(item), id<".txt">()});
        py::object render = bridge::call(bridge::getattr<"_render_template">(self), {model, template_name},
                                         {kw<"is_view">(is_view_flag)});
        py::object text = co_await render;
        py::object save = bridge::call(bridge::getattr<"_save_template">(self),
                                       {item, model, schema_name, name, text, meta_type});
        co_await save;
        bridge::set_item(result, item, text);
    }
    if (bridge::contains(files, id<"entity">())) bridge::call_method<"_save_template_config">(self, {model});
    co_return result;
}

// Names checked at the call.
constexpr auto render_view_def = bridge::def("render_view", arg<"self">(), param::text<"schema_name">,
                                             param::text<"view_name">, param::names<"files">);
Coro render_view(ArgsOf<render_view_def> a) {
    require_plain_name(a.get<"schema_name">(), "schema name");
    require_plain_name(a.get<"view_name">(), "view name");
    if (bridge::contains(a.get<"files">(), id<"entity">())) require_module_name(a.get<"view_name">(), "view name");
    return render_one(a.ref<"self">(), a.ref<"schema_name">(), a.ref<"view_name">(), a.ref<"files">(), true);
}

constexpr auto render_table_def = bridge::def("render_table", arg<"self">(), param::text<"schema_name">,
                                              param::text<"table_name">, param::names<"files">);
Coro render_table(ArgsOf<render_table_def> a) {
    require_plain_name(a.get<"schema_name">(), "schema name");
    require_plain_name(a.get<"table_name">(), "table name");
    if (bridge::contains(a.get<"files">(), id<"entity">())) require_module_name(a.get<"table_name">(), "table name");
    return render_one(a.ref<"self">(), a.ref<"schema_name">(), a.ref<"table_name">(), a.ref<"files">(), false);
}

// Every view, then every table of the schema (each as page and entity); all their names are
// checked before any write.
Coro render_all(py::object self, py::object schema_name) {
    py::object listing = bridge::call(bridge::getattr<"get_tables_views_by_schema_name">(bridge::global<"MetaQuery">()),
                                      {bridge::getattr<"_db">(self), schema_name}, {kw<"is_active">(Py_True)});
    py::object pair = co_await listing;
    auto [tables, views] = unpack_pair(pair);
    py::object view_rows = bridge::steal(PySequence_List(views.ptr()));
    py::object table_rows = bridge::steal(PySequence_List(tables.ptr()));
    for (py::handle row : view_rows) {
        py::object name = bridge::getattr<"view_name">(row);
        require_plain_name(name, "view name");
        require_module_name(name, "view name");
    }
    for (py::handle row : table_rows) {
        py::object name = bridge::getattr<"table_name">(row);
        require_plain_name(name, "table name");
        require_module_name(name, "table name");
    }

    auto both_kinds = [] {
        py::list kinds;
        kinds.append(id<"vue">());
        kinds.append(id<"entity">());
        return kinds;
    };
    for (py::handle row : view_rows) {
        py::object render = bridge::call(bridge::getattr<"render_view">(self),
                                         {schema_name, bridge::getattr<"view_name">(row), both_kinds()});
        co_await render;
    }
    for (py::handle row : table_rows) {
        py::object render = bridge::call(bridge::getattr<"render_table">(self),
                                         {schema_name, bridge::getattr<"table_name">(row), both_kinds()});
        co_await render;
    }
    co_return none();
}

constexpr auto render_schema_def = bridge::def("render_schema", arg<"self">(), param::text<"schema_name">);
Coro render_schema(ArgsOf<render_schema_def> a) {
    require_plain_name(a.get<"schema_name">(), "schema name");
    return render_all(a.ref<"self">(), a.ref<"schema_name">());
}

}  // namespace

PYBIND11_MODULE(scaffold_writer, m) {
    m.doc() =
        "``ScaffoldWriter``: generates Vue pages, SQLModel entities, package files and the settings "
        "module of a metadata schema through Jinja2 templates.";
    bridge::init_module(m);
    m.attr("json") = bridge::import("json");
    bridge::bind_from(m, "typing", "Literal");
    bridge::bind_from(m, "typing", "List");
    m.attr("black") = bridge::import("black");
    m.attr("jinja2") = bridge::import("jinja2");
    bridge::bind_from(m, "tavrelin_core", "AsyncSession");
    bridge::bind_from(m, "tavrelin_core", "CoreUtil");
    bridge::bind_from(m, "tavrelin_meta.tools.meta_convert", "MetaConverter");
    bridge::bind_from(m, "tavrelin_meta.tools.meta_query", "MetaQuery");
    bridge::bind_from(m, "tavrelin_meta.tools.template_clazz", "TemplateColumn");
    bridge::bind_from(m, "tavrelin_meta.tools.template_clazz", "TemplateClazz");
    bridge::bind_from(m, "tavrelin_meta.generate.entity_table.meta_table", "MetaTable");
    bridge::bind_from(m, "tavrelin_meta.generate.entity_table.meta_view", "MetaView");

    const bridge::Methods writer(m, "ScaffoldWriter");
    bridge::new_class(
        m, "ScaffoldWriter", {bridge::object_class()},
        {writer.method(writer_init_def, writer_init), writer.class_method(format_column_def, format_column),
         writer.method(render_schema_def, render_schema), writer.method(render_view_def, render_view),
         writer.method(save_template_config_def, save_template_config), writer.method(render_table_def, render_table),
         writer.method(save_template_def, save_template), writer.method(save_template_file_def, save_template_file),
         writer.static_method(scaffold::comment_vue_file_def, scaffold::comment_vue_file),
         writer.method(save_package_init_file_def, save_package_init_file),
         writer.method(render_template_def, render_template),
         writer.static_method(get_template_clazz_def, get_template_clazz)});
}
