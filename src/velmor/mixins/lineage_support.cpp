// LineageSupport: rebuilds the class-versions registry from the class records
// stored in the lakehouse (the internal classes, then every stored version of
// the type-class records and of the class records, oldest update first) and,
// on request, registers the table schema of every latest record.
#include "runtime.hpp"

using namespace rt;

// model.objects.using(LAKEHOUSE_DB_ALIAS)
static py::object lakehouse_query(py::handle model) {
    py::object objects = getattr(model, "objects"_n);
    // The alias is looked up as a module global on each call, so both the class-meta lookup in
    // _create_table and the version listing in register_stored_versions go to the same database.
    return Method(objects, "using"_n)(global("LAKEHOUSE_DB_ALIAS"_n));
}

// target.update(source) of a plain dict target: a plain dict source merged in
// directly, anything else through the method.
static void update_mapping(py::handle target, py::handle source) {
    // The exact check leaves out dict subclasses, which may override how they are read; those take
    // the method call below. The target must already be a real dict, because PyDict_Update rejects
    // other objects.
    if (PyDict_CheckExact(source.ptr())) {
        if (PyDict_Update(target.ptr(), source.ptr()) < 0) raise_pending();
        return;
    }
    call_method(target, "update"_n, source);
}

// _create_table(cls, class_object: "Model", *, skip_class_meta: "bool" = False) -> "None"
static py::object create_table(Call& c) {
    py::handle class_object = c[1];

    // Stays None when the caller skips the class meta, so the merge further down is passed over
    // and the schema comes from the class record alone.
    py::object class_meta = py::none();
    if (!truthy(c[2])) {
        py::object class_manager = call(global("ClassManager"_n));
        py::object class_object_meta =
            Method(class_manager, "import_model_class"_n)("ClassObjectMeta"_n, member<"SchemaTypes", "CORE">());
        py::object query = lakehouse_query(class_object_meta);
        Method filter(query, "filter"_n);
        py::object object_id = getattr(class_object, "object_id"_n);
        py::object object_version = getattr(class_object, "object_version"_n);
        // Both the id and the version have to match, so the meta record belongs to this exact
        // version of the class and not to another version of it.
        query = filter("_metadata__class_meta_schema_reference__ref__object_id"_kw = object_id,
                       "_metadata__class_meta_schema_reference__ref__object_version"_kw = object_version);
        // The leading minus sorts by newest update first, so the first row is the most recently
        // updated match.
        query = call_method(call_method(query, "order_by"_n, "-_metadata__updated_at"_n), "first"_n);
        class_meta = call_method(query, "execute"_n);
    }

    py::dict params = dict_unpacked(call_method(class_object, "model_dump"_n));
    // Top-level keys of the meta record replace those of the class record. The merge is shallow:
    // if both dumps hold "properties", the meta's whole mapping takes the place of the record's,
    // which is why the loop below puts the record's fields back property by property.
    if (truthy(class_meta)) update_mapping(params, call_method(class_meta, "model_dump"_n));

    // Inside each property the class record's own fields win over the class-meta record's.
    PyObject* found = PyDict_GetItemWithError(params.ptr(), "properties"_n);
    // A null result means either a missing key or a failed lookup; only the pending exception
    // tells them apart.
    if (!found && PyErr_Occurred()) raise_pending();
    // The lookup returns a borrowed reference, so it is held for the length of the loop. With no
    // "properties" key the loop runs over an empty dict and params stays as it is.
    py::object properties = found ? borrow(found) : py::dict();
    for_each_item(properties, [&](py::handle property_name, py::handle property_data) {
        if (PyDict_CheckExact(property_data.ptr())) {
            // property_data is changed in place inside params, so nothing needs writing back. For
            // example, meta {a: 1, b: 2} and record {a: 9} give {a: 9, b: 2}. The record is
            // indexed without a default, so each merged property name must also exist in
            // class_object.properties.
            update_mapping(property_data, getitem(getattr(class_object, "properties"_n), property_name));
        } else {
            Method update(property_data, "update"_n);
            update(getitem(getattr(class_object, "properties"_n), property_name));
        }
    });

    py::object object_schema = call_with_kwargs(global("ObjectSchema"_n), params);
    py::object schema = call(global("object_schema_to_table_schema"_n), object_schema);
    py::object version = getattr(getattr(call_method(class_object, "get_metadata"_n), "address"_n), "object_version"_n);
    // The version comes from the class record's own metadata, not from the merged params, and has
    // to be set before the schema is handed to register_table.
    setattr(getattr(schema, "address"_n), "class_version"_n, version);
    call_method(call(global("TableSchemasManager"_n)), "register_table"_n, schema);
    return py::none();
}
// The body reads its arguments by position in this list: c[1] is class_object and c[2] is
// skip_class_meta. Reordering the parameters means changing those indexes too.
static const Def create_table_def{"_create_table",
                                  body<create_table>,
                                  {{"cls"}, {"class_object", "Model"},
                                   Param("skip_class_meta", "bool", Default::False).kw()},
                                  "None"};

// Registers every stored version of `model`'s records, oldest update first,
// each followed by its table when it is the latest and tables are asked for.
// `name_attribute` names the attribute that holds the class name.
static void register_stored_versions(py::handle cls, py::handle class_version_manager, py::handle model,
                                     Name name_attribute, py::handle create_tables, bool skip_class_meta) {
    py::object query = lakehouse_query(model);
    Method filter(query, "filter"_n);
    py::object every_class_version = member<"Versions", "ALL">();
    py::object every_object_version = member<"Versions", "ALL">();
    query = filter("_address__class_version"_kw = every_class_version,
                   "_address__object_version"_kw = every_object_version);
    // Ascending order, so when a class has several versions the more recently updated one is
    // registered after the older ones.
    py::object records = call_method(call_method(query, "order_by"_n, "_metadata__updated_at"_n), "execute"_n);

    for_each(records, [&](py::handle record) {
        Method register_class_version(class_version_manager, "register_class_version"_n);
        py::object class_name = getattr(record, name_attribute);
        py::object version = getattr(getattr(call_method(record, "get_metadata"_n), "address"_n), "object_version"_n);
        py::object is_latest = getattr(call_method(record, "get_metadata"_n), "is_latest"_n);
        // Several versions of one class name can pass through here in turn, so the manager is told
        // not to unregister the earlier ones.
        register_class_version(class_name, version, "is_latest"_kw = is_latest,
                               "unregister_previous_versions"_kw = Py_False);
        // Leaves only this record's turn; the loop goes on. With versions 1 and 2 stored and 2 the
        // latest, both are registered but only 2 reaches _create_table, and neither does when
        // create_tables is false.
        if (!truthy(getattr(call_method(record, "get_metadata"_n), "is_latest"_n)) || !truthy(create_tables)) return;
        // The call goes through cls, so a subclass can override _create_table. The keyword is
        // passed only when true; otherwise the default of False applies.
        if (skip_class_meta)
            call_method(cls, "_create_table"_n, record, "skip_class_meta"_kw = Py_True);
        else
            call_method(cls, "_create_table"_n, record);
    });
}

// init_class_versions(cls, *, create_tables: "bool" = False) -> "None"
static py::object init_class_versions(Call& c) {
    py::handle cls = c.self();
    py::handle create_tables = c[1];

    py::object class_manager = call(global("ClassManager"_n));
    call_method(global("ClassVersionManager"_n), "invalidate"_n);
    py::object class_version_manager = call(global("ClassVersionManager"_n));
    // The registry has to be emptied before anything is registered, or the entries added below
    // would be lost.
    call_method(class_version_manager, "clear_versions"_n);
    call_method(cls, "register_internal_classes"_n);

    py::object object_model =
        Method(class_manager, "import_model_class"_n)("Object"_n, member<"SchemaTypes", "TYPE">());
    // Type classes are named by their title, and their tables are built without a ClassObjectMeta
    // lookup.
    register_stored_versions(cls, class_version_manager, object_model, "title"_n, create_tables, true);

    py::object class_object_model =
        Method(class_manager, "import_model_class"_n)("ClassObject"_n, member<"SchemaTypes", "CORE">());
    // Class records are named by their object_id, and each table built for them first merges in
    // the matching ClassObjectMeta record.
    register_stored_versions(cls, class_version_manager, class_object_model, "object_id"_n, create_tables, false);
    return py::none();
}
static const Def init_class_versions_def{"init_class_versions",
                                         body<init_class_versions>,
                                         {{"cls"}, Param("create_tables", "bool", Default::False).kw()},
                                         "None"};

// register_internal_classes() -> "None": "Object" and "Transaction", version "", latest.
static py::object register_internal_classes(Call&) {
    // Builds its own manager instead of taking the one from init_class_versions, so it can also be
    // called alone. It adds registry entries only; no table is created for these two names.
    py::object class_version_manager = call(global("ClassVersionManager"_n));
    for (Name name : {"Object"_n, "Transaction"_n})
        call_method(class_version_manager, "register_class_version"_n, name, ""_n, "is_latest"_kw = Py_True,
                    "unregister_previous_versions"_kw = Py_False);
    return py::none();
}
static const Def register_internal_classes_def{
    "register_internal_classes", body<register_internal_classes>, {}, "None"};

// The names imported here are the ones the functions above look up at run time, so removing an
// import breaks the function that uses it only when that function is called.
static void exec() {
    import_from("velmor_data.table_schemas.manager", "TableSchemasManager");
    import_from("velmor_models.classes.manager", "ClassManager");
    import_from("velmor_models.classes.model", "Model");
    import_from("velmor_models.querysets.executor", "LAKEHOUSE_DB_ALIAS");
    import_from("velmor_models.schemas.data_models.schema", "ObjectSchema");
    import_from("velmor_utils.classes.version_manager", "ClassVersionManager");
    import_from("velmor_utils.models.enums", "SchemaTypes");
    import_from("velmor_utils.models.enums", "Versions");
    import_from("velmor.migration.utils", "object_schema_to_table_schema");

    ClassBuilder support("LineageSupport");
    // The wrappers must agree with the parameter lists: the two class methods receive cls as their
    // first argument, while register_internal_classes declares no parameters and is therefore
    // static.
    support.method("classmethod"_n, create_table_def)
        .method("classmethod"_n, init_class_versions_def)
        .method("staticmethod"_n, register_internal_classes_def);
    set_global("LineageSupport", support.build());
}

VELMOR_MODULE(lineage_support, exec)
