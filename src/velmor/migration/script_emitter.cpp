// ScriptEmitter: turns migration operations into the source text of one
// migration file (one call per operation, put into the migration template),
// lays it out with black and writes it. Every operation is a classmethod and
// looks its attributes and the other steps up on the class it was called on,
// so a derived class can replace the templates, the name map or any step.
#include "runtime.hpp"

#include <vector>

using namespace rt;

static py::object concat(py::handle a, py::handle b) { return steal(PyUnicode_Concat(a.ptr(), b.ptr())); }

static py::object joined(py::handle separator, py::handle pieces) {
    return steal(PyUnicode_Join(separator.ptr(), pieces.ptr()));
}

// A double-quoted literal that reads back as exactly `text`: backslash, the
// quote and every character the interpreter would not print as itself are
// escaped the way repr() escapes them. Ordinary names come out unchanged
// between the quotes, so the generated call can never read differently from
// the class name it was given.
static py::object quoted(py::handle text) {
    static const char hex[] = "0123456789abcdef";
    PyObject* s = text.ptr();
    if (PyUnicode_READY(s) < 0) raise_pending();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    std::vector<Py_UCS4> out;
    out.reserve(static_cast<std::size_t>(n) + 2);
    auto escape = [&](Py_UCS4 ch, char tag, int digits) {
        out.push_back('\\');
        out.push_back(static_cast<Py_UCS4>(tag));
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
            out.push_back(static_cast<Py_UCS4>(hex[(ch >> shift) & 0xf]));
    };
    out.push_back('"');
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch == '"' || ch == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (ch == '\t' || ch == '\n' || ch == '\r') {
            out.push_back('\\');
            out.push_back(ch == '\t' ? 't' : ch == '\n' ? 'n' : 'r');
        } else if (ch < ' ' || ch == 0x7f) {
            escape(ch, 'x', 2);
        } else if (ch < 0x7f || Py_UNICODE_ISPRINTABLE(ch)) {
            out.push_back(ch);
        } else if (ch <= 0xff) {
            escape(ch, 'x', 2);
        } else if (ch <= 0xffff) {
            escape(ch, 'u', 4);
        } else {
            escape(ch, 'U', 8);
        }
    }
    out.push_back('"');
    return steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

// The schema as the literal of its parsed JSON dump: fields left at their
// defaults or never set are not written.
static py::object printable_mapping(py::handle schema) {
    py::object parsed = Method(global("json"_n), "loads"_n)(
        call_method(schema, "model_dump_json"_n, "exclude_defaults"_kw = Py_True, "exclude_unset"_kw = Py_True));
    return steal(PyObject_Str(parsed.ptr()));
}

// write(cls, file_path: "Path", operations: "list[MigrateOperation]") -> "None"
// The folder is made first and the file written last: a failure in between
// leaves the file as it was.
static py::object write(Call& c) {
    py::handle cls = c.self(), file_path = c[1];
    call_method(getattr(file_path, "parent"_n), "mkdir"_n, "exist_ok"_kw = Py_True, "parents"_kw = Py_True);
    py::object content = call_method(cls, "render"_n, c[2]);
    Method(file_path, "write_text"_n)(call_method(cls, "reformat"_n, content));
    return py::none();
}
static const Def write_def{"write",
                           body<write>,
                           {{"cls"}, {"file_path", "Path"}, Param("operations", "list[MigrateOperation]").exactly(Type::List)},
                           "None"};

// write_data_migration(cls, file_path: "Path") -> "None": the data template, formatted, nothing substituted.
static py::object write_data_migration(Call& c) {
    py::handle cls = c.self(), file_path = c[1];
    call_method(getattr(file_path, "parent"_n), "mkdir"_n, "exist_ok"_kw = Py_True, "parents"_kw = Py_True);
    py::object content = call_method(getattr(cls, "data_template_path"_n), "read_text"_n);
    Method(file_path, "write_text"_n)(call_method(cls, "reformat"_n, content));
    return py::none();
}
static const Def write_data_migration_def{
    "write_data_migration", body<write_data_migration>, {{"cls"}, {"file_path", "Path"}}, "None"};

// render(cls, operations: "list[MigrateOperation]") -> "str": every operation
// rendered before the template is read (at every call), then each
// placeholder replaced by the calls, each followed by a bare comma.
static py::object render(Call& c) {
    py::handle cls = c.self();
    py::list rendered;
    for_each(c[1], [&](py::handle operation) { rendered.append(call_method(cls, "render_operation"_n, operation)); });
    py::object template_text = call_method(getattr(cls, "template_path"_n), "read_text"_n);
    py::object operations_text = joined(","_n.handle(), rendered);
    if (PyList_GET_SIZE(rendered.ptr()) > 0) operations_text = concat(operations_text, ","_n.handle());
    return call_method(template_text, "replace"_n, "{{operations}}"_n, operations_text);
}
static const Def render_def{"render",
                            body<render>,
                            {{"cls"}, Param("operations", "list[MigrateOperation]").exactly(Type::List)},
                            "str",
                            Type::Str};

// render_operation(cls, operation: "MigrateOperation") -> "str"
// migrations.<Name>(schema_type=SchemaTypes.<member>, class_name="...", old_schema={...}, new_schema={...})
static py::object render_operation(Call& c) {
    py::handle cls = c.self(), operation = c[1];
    py::object name = getitem(getattr(cls, "operation_name_map"_n), getattr(operation, "type"_n));
    py::object schema_type_name = getattr(getattr(operation, "schema_type"_n), "name"_n);
    py::object class_name = getattr(operation, "class_name"_n);
    py::object old_schema = getattr(operation, "old_schema"_n);
    py::object old_text = truthy(old_schema) ? printable_mapping(old_schema) : py::object();
    py::object new_schema = getattr(operation, "new_schema"_n);
    py::object new_text = truthy(new_schema) ? printable_mapping(new_schema) : py::object();

    py::object name_text = formatted(name);
    py::list arguments;
    arguments.append(concat("schema_type=SchemaTypes."_n.handle(), formatted(schema_type_name)));
    arguments.append(concat("class_name="_n.handle(), quoted(formatted(class_name))));
    if (old_text) arguments.append(concat("old_schema="_n.handle(), old_text));
    if (new_text) arguments.append(concat("new_schema="_n.handle(), new_text));
    py::object call_text = concat(concat("migrations."_n.handle(), name_text), "("_n.handle());
    return concat(concat(call_text, joined(", "_n.handle(), arguments)), ")"_n.handle());
}
static const Def render_operation_def{
    "render_operation", body<render_operation>, {{"cls"}, {"operation", "MigrateOperation"}}, "str"};

// reformat(cls, content: "str") -> "str": black with the project's layout;
// `black` is read at each of its three uses, format_str once the mode is made.
static py::object reformat(Call& c) {
    py::object file_mode = getattr(global("black"_n), "FileMode"_n);
    py::object targets = steal(PySet_New(nullptr));
    py::object target = getattr(getattr(global("black"_n), "TargetVersion"_n), "PY310"_n);
    if (PySet_Add(targets.ptr(), target.ptr()) < 0) raise_pending();
    py::object mode = call(file_mode, "string_normalization"_kw = Py_True, "target_versions"_kw = targets,
                           "line_length"_kw = py::int_(120));
    py::object format_str = getattr(global("black"_n), "format_str"_n);
    return call(format_str, c[1], "mode"_kw = mode);
}
static const Def reformat_def{"reformat", body<reformat>, {{"cls"}, text("content")}, "str", Type::Str};

static void exec() {
    import("json");
    import_from("pathlib", "Path");
    import_from("typing", "ClassVar");
    import("black");
    import_from("velmor.migration.migration_records", "MigrateOperation");
    import_from("velmor.migration.migration_records", "OperationTypes");

    // The templates lie in "templates" beside this module's own file.
    auto templates = [] {
        py::object path_class = global("Path"_n);
        py::object folder = getattr(call(path_class, global("__file__"_n)), "parent"_n);
        return joined_path(folder, py::str("templates"));
    };
    py::object template_path = joined_path(templates(), py::str("migration.tmpl"));
    py::object data_template_path = joined_path(templates(), py::str("data_migration.tmpl"));

    py::object types = global("OperationTypes"_n);
    py::dict operation_name_map;
    setitem(operation_name_map, getattr(types, "CREATE_CLASS"_n), py::str("CreateClass"));
    setitem(operation_name_map, getattr(types, "UPDATE_CLASS"_n), py::str("UpdateClass"));
    setitem(operation_name_map, getattr(types, "DELETE_CLASS"_n), py::str("DeleteClass"));

    ClassBuilder emitter("ScriptEmitter");
    emitter.field("template_path", "Path", template_path)
        .field("data_template_path", "Path", data_template_path)
        .field("operation_name_map", "ClassVar[dict[OperationTypes, str]]", operation_name_map)
        .method("classmethod"_n, write_def)
        .method("classmethod"_n, write_data_migration_def)
        .method("classmethod"_n, render_def)
        .method("classmethod"_n, render_operation_def)
        .method("classmethod"_n, reformat_def);
    set_global("ScriptEmitter", emitter.build());
}

VELMOR_MODULE(script_emitter, exec)
