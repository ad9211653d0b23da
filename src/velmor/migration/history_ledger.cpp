// HistoryLedger: the record of applied migrations. A save puts one version of
// the migration's row and its metadata in the lakehouse connection and inserts
// the row into the repository's migration table; a delete puts a deleted
// version and removes the row; a fetch reads the current rows back as
// MigrationFile records. Connection names are read from the configuration at
// every use: what is not named is not written.
#include "runtime.hpp"

using namespace rt;

// ---------------------------------------------------------------- BaseMigrationStore

// The abstract operations do nothing.
static py::object do_nothing(Call&) { return py::none(); }
static const Def base_fetch_migrations_def{"fetch_migrations", body<do_nothing>, {{"self"}}, "list[MigrationFile]"};
static const Def base_save_migration_def{
    "save_migration", body<do_nothing>, {{"self"}, {"migration", "MigrationFile"}}, "None"};
static const Def base_delete_migration_def{
    "delete_migration", body<do_nothing>, {{"self"}, {"migration", "MigrationFile"}}, "None"};

// ---------------------------------------------------------------- HistoryLedger

// The two connection names, read from the held configuration at each use.
static py::object resources_config(py::handle self) {
    return getattr(getattr(self, "_velmor_config"_n), "resources_config"_n);
}
static py::object lakehouse_name(py::handle self) { return getattr(resources_config(self), "lakehouse"_n); }
static py::object repository_name(py::handle self) {
    return getattr(getattr(resources_config(self), "repository"_n), "default"_n);
}

// self._connections_manager.get_connection(<name>): the method is looked up
// before `name()` reads the name, as the written call does it.
template <class F>
static py::object connection_named(py::handle self, F&& name) {
    return Method(getattr(self, "_connections_manager"_n), "get_connection"_n)(name());
}

// __init__(self) -> "None"
static py::object init(Call& c) {
    py::handle self = c.self();
    setattr(self, "_config_manager"_n, call(global("VelmorConfigManager"_n)));
    setattr(self, "_velmor_config"_n, call_method(getattr(self, "_config_manager"_n), "get_config"_n));
    py::object connections_manager_class = global("ConnectionsManager"_n);
    py::object connections = getattr(getattr(self, "_velmor_config"_n), "connections"_n);
    py::object entries = steal(PySequence_List(call_method(connections, "values"_n).ptr()));
    setattr(self, "_connections_manager"_n, call(connections_manager_class, entries));
    call_method(self, "_init_migration_table"_n);
    return py::none();
}
static const Def init_def{"__init__", body<init>, {{"self"}}, "None"};

// A stored migration name is the final component of the file's path, what a
// save writes: a text naming a file directly in the module's folder. The path
// the join made is what is tested, so that nothing the join reads differently
// (a path object, a text whose str() differs, "..", "", a separator, a part
// pathlib drops) makes the record point anywhere else.
//
// The common case skips that test, which it cannot fail: an exact text,
// neither empty, "." nor "..", holding no "/", joined onto a folder whose type
// is exactly one of pathlib's own POSIX paths (not a subclass, which may join
// otherwise), whose join always makes a direct child under that very name.
static bool plain_child(py::handle folder, PyObject* text) {
    static Lazy posix_paths;
    if (!PyUnicode_CheckExact(text)) return false;
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length == 0 || PyUnicode_FindChar(text, '/', 0, length, 1) != -1 ||
        PyUnicode_CompareWithASCIIString(text, ".") == 0 || PyUnicode_CompareWithASCIIString(text, "..") == 0)
        return false;
    py::handle types = posix_paths.get([] {
        py::object pathlib = import_module("pathlib");
        py::object pure = getattr(pathlib, "PurePosixPath"_n);
        return py::make_tuple(pure, getattr(pathlib, "PosixPath"_n));
    });
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(folder.ptr()));
    return type == PyTuple_GET_ITEM(types.ptr(), 0) || type == PyTuple_GET_ITEM(types.ptr(), 1);
}

static void refuse_outside_names(py::handle folder, py::handle name, py::handle path) {
    PyObject* text = name.ptr();
    if (plain_child(folder, text)) return;
    bool file_name = PyUnicode_CheckExact(text) && PyUnicode_GetLength(text) > 0 &&
                     PyUnicode_CompareWithASCIIString(text, "..") != 0 &&
                     !not_equal(getattr(path, "parent"_n), folder) && !not_equal(getattr(path, "name"_n), name);
    if (!file_name) raise(PyExc_ValueError, "Stored migration name %R is not a file name", text);
}

// fetch_migrations(self) -> "list[MigrationFile]": the current rows of the
// lakehouse (else the repository), in the query's order.
static py::object fetch_migrations(Call& c) {
    py::handle self = c.self();
    py::object connection_name = lakehouse_name(self);
    if (!truthy(connection_name)) connection_name = repository_name(self);
    py::object read_connection = connection_named(self, [&] { return connection_name; });

    Method query(read_connection, "query"_n);
    py::object address = getattr(self, "migration_address"_n);
    py::object condition_class = global("Q"_n);
    py::object latest = member<"Versions", "LATEST">();
    py::object conditions =
        call(condition_class, "_metadata__is_deleted"_kw = Py_False, "_address__object_version"_kw = latest);
    py::object result = expect(Type::List, query("address"_kw = address, "conditions"_kw = conditions));

    py::list applied;
    for_each(result, [&](py::handle row) {
        py::object folder;
        if (truthy(getitem(row, "module_name"_n.handle()))) {
            py::object module_root = global("contrib_to_module_root_path"_n);
            folder = call(module_root, getitem(row, "module_name"_n.handle()));
        } else {
            py::object settings = global("settings"_n);
            py::object app_path = getattr(settings, "APP_PATH"_n);
            folder = joined_path(app_path, getattr(global("settings"_n), "MIGRATIONS_DIRECTORY_NAME"_n));
        }
        py::object number = getitem(row, "number"_n.handle());
        py::object migration_name = getitem(row, "migration_name"_n.handle());
        py::object path = joined_path(folder, migration_name);
        refuse_outside_names(folder, migration_name, path);
        py::object record_class = global("MigrationFile"_n);
        py::object module_types = global("ModuleTypes"_n);
        py::object type = call(module_types, getitem(row, "module_type"_n.handle()));
        py::object module = getitem(row, "module_name"_n.handle());
        py::object applied_at = getitem(row, "applied_at"_n.handle());
        py::object address_class = global("Address"_n);
        py::object stored = getitem(getitem(row, "_metadata"_n.handle()), "address"_n.handle());
        py::object stored_address = call_unpacked(address_class, stored);
        py::object migration = call(record_class, "number"_kw = number, "path"_kw = path, "type"_kw = type,
                                    "module"_kw = module, "applied_at"_kw = applied_at,
                                    "stored_address"_kw = stored_address);
        if (PyList_Append(applied.ptr(), migration.ptr()) < 0) raise_pending();
    });
    return applied;
}
static const Def fetch_migrations_def{
    "fetch_migrations", body<fetch_migrations>, {{"self"}}, "list[MigrationFile]", Type::List};

// {**data, "_metadata": metadata}: the repository row.
static py::dict repository_row(py::handle data, py::handle metadata) {
    py::dict row;
    merge_display(row, data);
    setitem(row, "_metadata"_n.handle(), metadata);
    return row;
}

// save_migration(self, migration: "MigrationFile") -> "None"
static py::object save_migration(Call& c) {
    py::handle self = c.self();
    py::handle migration = c[1];
    py::object migration_data = call_method(self, "_build_migration_data"_n, migration);
    auto [address, metadata] = unpack<2>(call_method(self, "_build_migration_metadata"_n, migration));
    call_method(self, "_save_historical_data"_n, "address"_kw = address, "data"_kw = migration_data,
                "metadata"_kw = metadata);

    py::object repository_connection_name = repository_name(self);
    py::object lakehouse_connection_name = lakehouse_name(self);
    if (!truthy(repository_connection_name)) return py::none();
    if (!truthy(steal(PyObject_RichCompare(repository_connection_name.ptr(), lakehouse_connection_name.ptr(), Py_NE))))
        return py::none();
    py::object connection = connection_named(self, [&] { return repository_name(self); });
    Method insert(connection, "insert"_n);
    insert("address"_kw = address, "data"_kw = repository_row(migration_data, metadata));
    return py::none();
}
static const Def save_migration_def{"save_migration", body<save_migration>, {{"self"}, {"migration", "MigrationFile"}}, "None"};

// delete_migration(self, migration: "MigrationFile") -> "None": a deleted
// version at the stored address (new object version) in the lakehouse, and
// the row removed from the repository.
static py::object delete_migration(Call& c) {
    py::handle self = c.self();
    py::handle migration = c[1];
    if (!truthy(getattr(migration, "stored_address"_n))) return py::none();
    py::object migration_data = call_method(self, "_build_migration_data"_n, migration);

    py::object stored_address = getattr(migration, "stored_address"_n);
    Method copy(stored_address, "model_copy"_n);
    py::dict update;
    setitem(update, "object_version"_n.handle(), call(global("get_identifier"_n)));
    py::object historical_address = copy("update"_kw = update);

    Method build_metadata(self, "_build_migration_metadata"_n);
    py::object object_id = getattr(getattr(migration, "stored_address"_n), "object_id"_n);
    py::object metadata = unpack<2>(build_metadata(migration, "object_id"_kw = object_id))[1];
    setitem(metadata, "prior_version"_n.handle(), getattr(getattr(migration, "stored_address"_n), "object_version"_n));
    setitem(metadata, "is_deleted"_n.handle(), py::handle(Py_True));

    call_method(self, "_save_historical_data"_n, "address"_kw = historical_address, "data"_kw = migration_data,
                "metadata"_kw = metadata);

    if (!truthy(repository_name(self))) return py::none();
    py::object connection = connection_named(self, [&] { return repository_name(self); });
    Method remove(connection, "delete"_n);
    remove(getattr(migration, "stored_address"_n));
    return py::none();
}
static const Def delete_migration_def{
    "delete_migration", body<delete_migration>, {{"self"}, {"migration", "MigrationFile"}}, "None"};

// _save_historical_data(self, address: "Address", data: "dict[str, Any]",
//                       metadata: "dict[str, Any]") -> "None": the row, then
// its metadata under a new metadata address, on the lakehouse connection.
static py::object save_historical_data(Call& c) {
    py::handle self = c.self();
    if (!truthy(lakehouse_name(self))) return py::none();
    py::object connection = connection_named(self, [&] { return lakehouse_name(self); });
    call_method(connection, "put"_n, "address"_kw = c[1], "data"_kw = c[2]);

    Method put(connection, "put"_n);
    py::object address_class = global("Address"_n);
    Method from_string(address_class, "from_string"_n);
    py::object identifier = call(global("get_identifier"_n));
    if (!PyUnicode_CheckExact(identifier.ptr())) identifier = formatted(identifier);
    py::object text = steal(PyUnicode_Concat("resource#Metadata::"_n, identifier.ptr()));
    put("address"_kw = from_string(text), "data"_kw = c[3]);
    return py::none();
}
static const Def save_historical_data_def{"_save_historical_data",
                                         body<save_historical_data>,
                                         {{"self"},
                                          {"address", "Address"},
                                          Param("data", "dict[str, Any]").exactly(Type::Dict),
                                          Param("metadata", "dict[str, Any]").exactly(Type::Dict)},
                                         "None"};

// _build_migration_data(migration: "MigrationFile") -> "dict[str, Any]": the
// migration row, its five keys in order.
static py::object build_migration_data(Call& c) {
    py::handle migration = c[0];
    py::dict row;
    setitem(row, "number"_n.handle(), getattr(migration, "number"_n));
    setitem(row, "migration_name"_n.handle(), getattr(getattr(migration, "path"_n), "name"_n));
    setitem(row, "module_type"_n.handle(), getattr(getattr(migration, "type"_n), "value"_n));
    setitem(row, "module_name"_n.handle(), getattr(migration, "module"_n));
    setitem(row, "applied_at"_n.handle(), getattr(migration, "applied_at"_n));
    return row;
}
static const Def build_migration_data_def{
    "_build_migration_data", body<build_migration_data>, {{"migration", "MigrationFile"}}, "dict[str, Any]"};

// _build_migration_metadata(cls, migration: "MigrationFile", object_id: "str | None" = None)
//     -> "tuple[Address, dict[str, Any]]": a new record address (the given
// object id when true, else a new one; always a new version) and the decoded
// JSON of its Metadata record.
static py::object build_migration_metadata(Call& c) {
    py::handle cls = c.self();
    py::handle migration = c[1];
    py::handle object_id = c[2];

    py::object migration_address = getattr(cls, "migration_address"_n);
    Method copy(migration_address, "model_copy"_n);
    py::dict update;
    setitem(update, "object_id"_n.handle(), truthy(object_id) ? borrow(object_id.ptr()) : call(global("get_identifier"_n)));
    setitem(update, "object_version"_n.handle(), call(global("get_identifier"_n)));
    py::object address = copy("update"_kw = update);

    py::object transaction_manager = call_method(call(global("VelmorDataManager"_n)), "get_transaction_manager"_n);

    py::object json = global("json"_n);
    Method loads(json, "loads"_n);
    py::object metadata_class = global("Metadata"_n);
    py::object reference_class = global("Reference"_n);
    py::object reference_data_class = global("ReferenceData"_n);
    py::object class_address = getattr(cls, "migration_address"_n);
    Method reference_copy(class_address, "model_copy"_n);
    py::dict latest;
    setitem(latest, "class_version"_n.handle(), member<"Versions", "LATEST">());
    py::object reference_address = call_method(reference_copy("update"_kw = latest), "model_dump"_n);
    py::object reference = call(reference_class, "ref"_kw = call_unpacked(reference_data_class, reference_address));
    py::object to_schema_type = global("map_module_type_to_schema_type"_n);
    py::object schema_type = call(to_schema_type, getattr(migration, "type"_n));
    py::object transaction = getattr(getattr(transaction_manager, "transaction_object"_n), "address"_n);
    py::object record = call(metadata_class, "address"_kw = address, "class_schema_reference"_kw = reference,
                             "class_schema_type"_kw = schema_type, "transaction"_kw = transaction);
    py::object metadata = loads(call_method(record, "model_dump_json"_n));
    return py::make_tuple(address, metadata);
}
static const Def build_migration_metadata_def{"_build_migration_metadata",
                                             body<build_migration_metadata>,
                                             {{"cls"},
                                              {"migration", "MigrationFile"},
                                              {"object_id", "str | None", Default::None}},
                                             "tuple[Address, dict[str, Any]]"};

// One column of the migration table; nullable < 0 leaves the record's own default.
static py::object column(Name name, Name type, int nullable) {
    py::object column_class = global("TableColumnSchema"_n);
    py::object type_object = global(type);
    if (nullable < 0)
        return call(column_class, "name"_kw = name.handle(), "field_id"_kw = name.handle(), "type"_kw = type_object,
                    "default"_kw = Py_None);
    return call(column_class, "name"_kw = name.handle(), "field_id"_kw = name.handle(), "type"_kw = type_object,
                "default"_kw = Py_None, "nullable"_kw = nullable ? Py_True : Py_False);
}

// _init_migration_table(self) -> "None": registers the migration table under
// the repository name of this moment.
static py::object init_migration_table(Call& c) {
    py::handle self = c.self();
    py::object manager = call(global("TableSchemasManager"_n));
    Method register_table(manager, "register_table"_n);

    py::object table_class = global("TableSchema"_n);
    py::object migration_address = getattr(self, "migration_address"_n);
    Method copy(migration_address, "model_copy"_n);
    py::dict update;
    // An absent name (none or empty) places the table in no resource.
    py::object repository = repository_name(self);
    setitem(update, "resource"_n.handle(), truthy(repository) ? repository : py::none());
    py::object address = copy("update"_kw = update);
    py::list columns;
    columns.append(column("number"_n, "int"_n, 0));
    columns.append(column("migration_name"_n, "str"_n, 0));
    columns.append(column("module_type"_n, "str"_n, 0));
    columns.append(column("module_name"_n, "str"_n, 1));
    columns.append(column("applied_at"_n, "float"_n, -1));
    py::object schema = call(table_class, "address"_kw = address, "columns"_kw = columns, "indexed"_kw = py::list(),
                             "unique_columns"_kw = py::list());
    register_table(schema);
    return py::none();
}
static const Def init_migration_table_def{"_init_migration_table", body<init_migration_table>, {{"self"}}, "None"};

static void exec() {
    import("json");
    import_from("abc", "ABC");
    import_from("abc", "abstractmethod");
    import_from("typing", "Any");
    import_from("velmor_data.connections.manager", "ConnectionsManager");
    import_from("velmor_data.manager", "VelmorDataManager");
    import_from("velmor_data.table_schemas.manager", "TableSchemasManager");
    import_from("velmor_utils.config.data_models.velmor_config", "VelmorConfig");
    import_from("velmor_utils.config.manager", "VelmorConfigManager");
    import_from("velmor_utils.models.data_models.address", "Address");
    import_from("velmor_utils.models.data_models.metadata", "Metadata");
    import_from("velmor_utils.models.data_models.reference", "Reference");
    import_from("velmor_utils.models.data_models.reference", "ReferenceData");
    import_from("velmor_utils.models.data_models.table_schema", "TableColumnSchema");
    import_from("velmor_utils.models.data_models.table_schema", "TableSchema");
    import_from("velmor_utils.models.enums", "Versions");
    import_from("velmor_utils.query.utils", "Q");
    import_from("velmor_utils.utils.identifier", "get_identifier");
    import_from("velmor.configs.main", "settings");
    import_from("velmor.migration.migration_records", "MigrationFile");
    import_from("velmor.migration.migration_records", "ModuleTypes");
    import_from("velmor.migration.utils", "contrib_to_module_root_path");
    import_from("velmor.migration.utils", "map_module_type_to_schema_type");

    ClassBuilder base("BaseMigrationStore", py::make_tuple(global("ABC"_n)));
    base.method("abstractmethod"_n, base_fetch_migrations_def)
        .method("abstractmethod"_n, base_save_migration_def)
        .method("abstractmethod"_n, base_delete_migration_def);
    set_global("BaseMigrationStore", base.build());

    ClassBuilder ledger("HistoryLedger", py::make_tuple(global("BaseMigrationStore"_n)));
    ledger.field("migration_address", "Address",
                 call_method(global("Address"_n), "from_string"_n, py::str("resource#Migration")))
        .method(init_def)
        .method(fetch_migrations_def)
        .method(save_migration_def)
        .method(delete_migration_def)
        .method(save_historical_data_def)
        .method("staticmethod"_n, build_migration_data_def)
        .method("classmethod"_n, build_migration_metadata_def)
        .method(init_migration_table_def);
    set_global("HistoryLedger", ledger.build());
}

VELMOR_MODULE(history_ledger, exec)
