// ScriptScanner: the migration files of one migrations folder, read once at
// construction and kept in the order of the numbers that begin their names.
#include "runtime.hpp"

using namespace rt;

// __init__(self, migrations_dir: "Path", module_type: "ModuleTypes", module_name: "str | None" = None) -> "None"
static py::object init(Call& c) {
    py::handle self = c.self();
    setattr(self, "_migrations_path"_n, c[1]);
    setattr(self, "_module_type"_n, c[2]);
    setattr(self, "_module_name"_n, c[3]);
    setattr(self, "_migrations_files"_n, py::list());
    call_method(self, "_load_migration_files"_n);
    return py::none();
}
static const Def init_def{"__init__",
                          body<init>,
                          {{"self"}, {"migrations_dir", "Path"}, {"module_type", "ModuleTypes"},
                           {"module_name", "str | None", Default::None}},
                          "None"};

// has_initial_migration -> "bool": every record's is_initial is read.
static py::object has_initial_migration(Call& c) {
    bool found = false;
    for_each(getattr(c.self(), "_migrations_files"_n), [&](py::handle migration) {
        py::object initial = getattr(migration, "is_initial"_n);
        if (!found) found = truthy(initial);
    });
    return py::bool_(found);
}
static const Def has_initial_migration_def{"has_initial_migration", body<has_initial_migration>, {{"self"}}, "bool"};

// last_migration_number -> "int": the number of the last record, -1 when there is none.
static py::object last_migration_number(Call& c) {
    static PyObject* const last_index = PyLong_FromLong(-1);
    py::object files = getattr(c.self(), "_migrations_files"_n);
    if (PyList_CheckExact(files.ptr())) {  // files[-1] of a list, directly
        Py_ssize_t size = PyList_GET_SIZE(files.ptr());
        if (size == 0) return py::int_(-1);
        // Held: the lookup may take the record out of the list.
        py::object last = borrow(PyList_GET_ITEM(files.ptr(), size - 1));
        return getattr(last, "number"_n);
    }
    PyObject* last = PyObject_GetItem(files.ptr(), last_index);
    if (!last) {
        if (!PyErr_ExceptionMatches(PyExc_IndexError)) raise_pending();
        PyErr_Clear();
        return py::int_(-1);
    }
    return getattr(steal(last), "number"_n);
}
static const Def last_migration_number_def{
    "last_migration_number", body<last_migration_number>, {{"self"}}, "int", Type::Int};

// __iter__() -> "Iterator[MigrationFile]": a fresh iterator over the list read at construction.
static py::object iter(Call& c) { return steal(PyObject_GetIter(getattr(c.self(), "_migrations_files"_n).ptr())); }
static const Def iter_def{"__iter__", body<iter>, {{"self"}}, "Iterator[MigrationFile]"};

// _load_migration_files() -> "None": the scan. Entries that are files whose
// suffix is ".py" in any case; the number is the stem up to its first "_".
static py::object load_migration_files(Call& c) {
    static Lazy by_number;
    PyObject* const python_suffix = interned<".py">();
    PyObject* const underscore = interned<"_">();
    static PyObject* const one = PyLong_FromLong(1);

    py::handle self = c.self();
    py::object folder = getattr(self, "_migrations_path"_n);
    if (!truthy(call_method(folder, "exists"_n))) return py::none();
    for_each(call_method(folder, "iterdir"_n), [&](py::handle entry) {
        if (!truthy(call_method(entry, "is_file"_n))) return;
        py::object suffix = call_method(getattr(entry, "suffix"_n), "lower"_n);
        if (!equal(suffix, py::handle(python_suffix))) return;
        py::object pieces = call_method(getattr(entry, "stem"_n), "split"_n, underscore, one);
        py::object number = steal(PyNumber_Long(getitem(pieces, py::int_(0)).ptr()));
        py::object files = getattr(self, "_migrations_files"_n);
        Method append(files, "append"_n);
        py::object record_class = global("MigrationFile"_n);
        py::object module_type = getattr(self, "_module_type"_n);
        py::object module_name = getattr(self, "_module_name"_n);
        append(call(record_class, "path"_kw = entry, "type"_kw = module_type, "module"_kw = module_name,
                    "number"_kw = number));
    });
    Method(getattr(self, "_migrations_files"_n), "sort"_n)("key"_kw = by_number.get([] {
        return call(getattr(import_module("operator"), "attrgetter"_n), py::str("number"));
    }));
    return py::none();
}
static const Def load_migration_files_def{"_load_migration_files", body<load_migration_files>, {{"self"}}, "None"};

static void exec() {
    import_from("collections.abc", "Iterator");
    import_from("pathlib", "Path");
    import_from("velmor.migration.migration_records", "MigrationFile");
    import_from("velmor.migration.migration_records", "ModuleTypes");

    ClassBuilder scanner("ScriptScanner");
    scanner.method(init_def)
        .method("property"_n, has_initial_migration_def)
        .method("property"_n, last_migration_number_def)
        .method(iter_def)
        .method(load_migration_files_def);
    set_global("ScriptScanner", scanner.build());
}

VELMOR_MODULE(script_scanner, exec)
