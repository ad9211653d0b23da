// DefaultMigrationExecutor: applies class migrations to the database. Creates
// and updates are buffered; the flush saves each class record, registers its
// table schema and class version, saves its meta record and carries the
// stored objects of updated classes over to the new class version. Deletes
// act at once.
#include "executor_steps.hpp"

using namespace rt;
using namespace executors;

// The connection alias the stored objects and class records are read from.
static py::object lakehouse() { return global("LAKEHOUSE_DB_ALIAS"_n); }

// The saved record's metadata, fetched anew at every use.
static py::object saved_metadata(py::handle save_result) {
    return call_method(getattr(save_result, "instance"_n), "get_metadata"_n);
}

static py::object saved_object_version(py::handle save_result) {
    return getattr(getattr(saved_metadata(save_result), "address"_n), "object_version"_n);
}

// __init__(self, schemas: "BaseMigrationSchemas") -> "None": the executor's
// own attributes first, then the base's.
static py::object init(Call& c) {
    py::handle self = c.self();
    setattr(self, "schemas"_n, c[1]);
    setattr(self, "_table_schemas_manager"_n, call(global("TableSchemasManager"_n)));
    call_method(c.super(), "__init__"_n);
    return py::none();
}
static const Def init_def{"__init__", body<init>, {{"self"}, {"schemas", "BaseMigrationSchemas"}}, "None"};

// delete_class(self, schemas, class_name: "str", schema_type) -> "None": the
// latest class record deleted, then the class unregistered, both through the
// registry passed.
static py::object delete_class(Call& c) {
    py::handle self = c.self(), schemas = c[1], class_name = c[2];
    Method resolve(self, "_resolve_base_class_name"_n);
    py::object base_class_name = resolve(class_name, "meta_class"_kw = member<"MetaClasses", "CLASS_OBJECT">());
    py::object base_class = call_method(schemas, "get_model"_n, base_class_name);
    py::object objects = getattr(base_class, "objects"_n);
    Method get(objects, "get"_n);
    py::object query =
        get("_address__object_id"_kw = class_name, "_address__object_version"_kw = member<"Versions", "LATEST">());
    py::object class_object = call_method(query, "execute"_n);
    call_method(class_object, "delete"_n);
    call_method(schemas, "unregister_model"_n, class_name);
    return py::none();
}
static const Def delete_class_def{"delete_class", body<delete_class>, delete_class_params(), "None"};

// One buffered entry of the second pass.
static void flush_entry(py::handle self, py::handle class_name, py::handle schema, py::handle schema_type) {
    if (equal(class_name, member<"BaseClasses", "OBJECT">())) {
        // The base object class: its properties keyed by their own names, its
        // table without a class version; no record, no version.
        py::object properties = getattr(schema, "properties"_n);
        if (truthy(properties)) {
            for_each(call_method(properties, "items"_n), [](py::handle item) {
                auto [name, property] = unpack<2>(item);
                setattr(property, "field_name"_n, name);
                setattr(property, "field_id"_n, name);
            });
        }
        call_method(self, "_create_table"_n, schema, "class_version"_kw = ""_n);
        return;
    }
    py::object meta_class = getattr(schema, "meta_class"_n);
    bool is_meta_class_object = equal(meta_class, member<"MetaClasses", "CLASS_OBJECT">());
    Method resolve(self, "_resolve_base_class_name"_n);
    py::object base_class_name = resolve(class_name, "meta_class"_kw = getattr(schema, "meta_class"_n));
    py::object base_class = call_method(getattr(self, "schemas"_n), "get_model"_n, base_class_name);
    py::object save_result = call_method(self, "_save_class"_n, "base_class"_kw = base_class,
                                         "object_schema"_kw = schema, "schema_type"_kw = schema_type);

    if (is_meta_class_object) {
        py::object action = getattr(save_result, "action"_n);
        if (equal(action, member<"Action", "CREATED">()) || equal(action, member<"Action", "UPDATED">())) {
            Method create_table(self, "_create_table"_n);
            Method process(self, "_process_object_schema"_n);
            py::object processed = process(schema, class_name, getattr(self, "_non_flushable_buffer"_n));
            create_table(processed, saved_object_version(save_result));
        }
    }
    py::object action = getattr(save_result, "action"_n);
    if (not_equal(action, member<"Action", "NO_ACTION">())) {
        py::object schemas = getattr(self, "schemas"_n);
        Method register_version(schemas, "register_model_version"_n);
        register_version("class_name"_kw = class_name, "class_version"_kw = saved_object_version(save_result));
    }
    py::object saved_class = getattr(getattr(getattr(save_result, "instance"_n), "__class__"_n), "__name__"_n);
    if (equal(saved_class, member<"BaseClasses", "CLASS_OBJECT">())) {
        py::object schemas = getattr(self, "schemas"_n);
        Method get_model(schemas, "get_model"_n);
        py::object base_meta_class = get_model(getattr(member<"BaseClasses", "CLASS_OBJECT_META">(), "value"_n));
        call_method(self, "_save_class"_n, "base_class"_kw = base_meta_class, "object_schema"_kw = schema,
                    "schema_type"_kw = schema_type);
    }
    if (!is_meta_class_object) return;
    action = getattr(save_result, "action"_n);
    if (equal(action, member<"Action", "UPDATED">())) {
        Method migrate(self, "_migrate_historical_data"_n);
        py::object schemas = getattr(self, "schemas"_n);
        py::object prior_version = getattr(saved_metadata(save_result), "prior_version"_n);
        migrate(schemas, class_name, "prior_version"_kw = prior_version,
                "new_version"_kw = saved_object_version(save_result));
    }
}

// flush_buffer(self) -> "None": register and compile, then each entry of the
// buffer (read anew), then the base's flush step, which an error never reaches.
static py::object flush_buffer(Call& c) {
    py::handle self = c.self();
    register_buffered(self);
    for_each_buffered(self, [&](py::handle class_name, py::handle schema, py::handle schema_type) {
        flush_entry(self, class_name, schema, schema_type);
    });
    call_method(c.super(), "flush_buffer"_n);
    return py::none();
}
static const Def flush_buffer_def{"flush_buffer", body<flush_buffer>, {{"self"}}, "None"};

// The text two dumps are compared by: keys sorted at every level, values JSON
// cannot write given as their text. The dump is made by `dump()` once
// json.dumps is looked up.
template <class F>
static py::object canonical_text(F&& dump) {
    py::object json = global("json"_n);
    Method dumps(json, "dumps"_n);
    py::object value = dump();
    return dumps(value, "sort_keys"_kw = Py_True, "default"_kw = global("str"_n));
}

// Whether reading the attribute succeeds; a failure of any kind counts as absent.
static bool readable(py::handle obj, py::handle name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!value) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(value);
    return true;
}

// ClassSaveResult(action=Action.<action>, instance=instance)
template <fixed_string A>
py::object saved(py::handle instance) {
    py::object result_class = global("ClassSaveResult"_n);
    return call(result_class, "action"_kw = member<"Action", A>(), "instance"_kw = instance);
}

// The two branches of _save_class that write a record, kept out of its body
// so that the unchanged case, the common one, runs through compact code.
[[gnu::noinline]] static py::object created_class(py::handle base_class, py::handle object_schema,
                                                  py::handle schema_type) {
    py::dict kwargs = kwargs_from(base_class, call_method(object_schema, "model_dump"_n));
    add_keyword(kwargs, base_class, "_object_id"_n, getattr(object_schema, "title"_n));
    py::object record = call_with_kwargs(base_class, kwargs);
    setattr(call_method(record, "get_metadata"_n), "class_schema_type"_n, schema_type);
    call_method(record, "save"_n, "force_insert"_kw = Py_True);
    return saved<"CREATED">(record);
}

[[gnu::noinline]] static py::object updated_class(py::handle class_object, py::handle schema_dump) {
    for_each(call_method(schema_dump, "items"_n), [&](py::handle item) {
        auto [key, value] = unpack<2>(item);
        if (readable(class_object, key)) {
            if (PyObject_SetAttr(class_object.ptr(), key.ptr(), value.ptr()) < 0) raise_pending();
        }
    });
    call_method(class_object, "save"_n);
    return saved<"UPDATED">(class_object);
}

// _save_class(self, base_class: "type[Model]", object_schema: "ObjectSchema",
// schema_type: "SchemaTypes") -> "ClassSaveResult": created, updated or left
// alone, by the canonical texts of the two dumps.
static py::object save_class(Call& c) {
    py::handle base_class = c[1], object_schema = c[2], schema_type = c[3];
    py::object objects = getattr(base_class, "objects"_n);
    Method filter(objects, "filter"_n);
    py::object title = getattr(object_schema, "title"_n);
    py::object query = filter("_address__object_id"_kw = title,
                              "_address__object_version"_kw = member<"Versions", "LATEST">());
    py::object class_object = call_method(call_method(query, "first"_n), "execute"_n);

    if (class_object.is_none()) return created_class(base_class, object_schema, schema_type);

    py::object schema_dump = call_method(call_unpacked(base_class, call_method(object_schema, "model_dump"_n)),
                                         "model_dump"_n);
    py::object schema_text = canonical_text([&] { return schema_dump; });
    py::object stored_text = canonical_text([&] { return call_method(class_object, "model_dump"_n); });
    if (equal(schema_text, stored_text))
        return saved<"NO_ACTION">(class_object);

    return updated_class(class_object, schema_dump);
}
static const Def save_class_def{
    "_save_class",
    body<save_class>,
    {{"self"}, {"base_class", "type[Model]"}, {"object_schema", "ObjectSchema"}, {"schema_type", "SchemaTypes"}},
    "ClassSaveResult"};

// _create_table(self, object_schema: "ObjectSchema", class_version: "str | Versions") -> "None"
static py::object create_table(Call& c) {
    py::object schema = call(global("object_schema_to_table_schema"_n), c[1]);
    setattr(getattr(schema, "address"_n), "class_version"_n, c[2]);
    call_method(getattr(c.self(), "_table_schemas_manager"_n), "register_table"_n, schema);
    return py::none();
}
static const Def create_table_def{"_create_table",
                                  body<create_table>,
                                  {{"self"}, {"object_schema", "ObjectSchema"}, {"class_version", "str | Versions"}},
                                  "None"};

// _migrate_historical_data(self, schemas, class_name: "str", prior_version:
// "str", new_version: "str") -> "None": the current objects of the prior class
// version re-created under the new one. Objects that are themselves class
// records first have their own class migrated and are saved one by one;
// the others are written by one bulk update at the end.
// One stored object carried over to the new class version: its cleaned data,
// its address, the extra fields the dump lacks, the new version set. Kept out of
// the loop below, so that the loop's own frame stays small when it recurses.
[[gnu::noinline]] static py::object carried_over(py::handle self, py::handle migrated_class, py::handle stored,
                                                py::handle new_version) {
    py::object model_dump = call_method(stored, "model_dump"_n);
    py::object data = call_method(self, "_clean_data"_n, migrated_class, model_dump);
    setitem(data, "_object_id"_n.handle(),
            getattr(getattr(call_method(stored, "get_metadata"_n), "address"_n), "object_id"_n));
    setitem(data, "_object_version"_n.handle(),
            getattr(getattr(call_method(stored, "get_metadata"_n), "address"_n), "object_version"_n));
    py::object extra = getattr(stored, "__pydantic_extra__"_n);
    if (truthy(extra)) {
        Method update(data, "update"_n);
        py::dict carried;
        for_each(call_method(extra, "items"_n), [&](py::handle item) {
            auto [key, value] = unpack<2>(item);
            int in_dump = PySequence_Contains(model_dump.ptr(), key.ptr());
            if (in_dump < 0) raise_pending();
            if (!in_dump) setitem(carried, key, value);
        });
        update(carried);
    }
    py::object new_object = call_unpacked(migrated_class, data);
    setattr(getattr(call_method(new_object, "get_metadata"_n), "address"_n), "class_version"_n, new_version);
    py::object reference = getattr(getattr(call_method(new_object, "get_metadata"_n), "class_schema_reference"_n),
                                   "ref"_n);
    setattr(reference, "object_version"_n, new_version);
    return new_object;
}

static py::object migrate_historical_data(Call& c) {
    py::handle self = c.self(), schemas = c[1], class_name = c[2], prior_version = c[3], new_version = c[4];
    py::object migrated_class = call_method(schemas, "get_model"_n, class_name);
    py::list objects_to_update;
    py::object query = Method(getattr(migrated_class, "objects"_n), "using"_n)(lakehouse());
    query = Method(query, "filter"_n)("_address__class_version"_kw = prior_version,
                                      "_address__object_version"_kw = member<"Versions", "LATEST">(),
                                      "_metadata__is_deleted"_kw = Py_False);
    query = call_method(query, "order_by"_n, "_metadata__updated_at"_n);
    py::object stored_objects = call_method(query, "execute"_n);

    for_each(stored_objects, [&](py::handle stored) {
        py::object new_object = carried_over(self, migrated_class, stored, new_version);
        if (equal(class_name, member<"BaseClasses", "OBJECT">()) ||
            equal(class_name, member<"BaseClasses", "CLASS_OBJECT">())) {
            Method migrate(self, "_migrate_historical_data"_n);
            migrate(schemas, getattr(new_object, "object_id"_n), prior_version, new_version);
            call_method(new_object, "save"_n, "skip_hooks"_kw = Py_True);
        } else {
            objects_to_update.append(new_object);
        }
    });
    if (PyList_GET_SIZE(objects_to_update.ptr()) > 0)
        call_method(getattr(migrated_class, "objects"_n), "bulk_update"_n, objects_to_update);
    return py::none();
}
static const Def migrate_historical_data_def{"_migrate_historical_data",
                                             body<migrate_historical_data>,
                                             {{"self"},
                                              {"schemas", "BaseMigrationSchemas"},
                                              text("class_name"),
                                              text("prior_version"),
                                              text("new_version")},
                                             "None"};

// _clean_data(self, model_class: "type[Model]", data: "dict[str, Any]") ->
// "dict[str, Any]": the model's fields whose stored value still validates,
// each passed on as stored. A new validator per field, every time.
static py::object clean_data(Call& c) {
    py::handle model_class = c[1], data = c[2];
    py::dict cleaned;
    auto stored_value = [&](py::handle field_name) {
        PyObject* value = PyDict_GetItemWithError(data.ptr(), field_name.ptr());
        if (!value && PyErr_Occurred()) raise_pending();
        return borrow(value ? value : Py_None);
    };
    for_each(call_method(getattr(model_class, "model_fields"_n), "items"_n), [&](py::handle item) {
        auto [field_name, field] = unpack<2>(item);
        py::object adapter_class = global("TypeAdapter"_n);
        py::object type_adapter = call(adapter_class, getattr(field, "annotation"_n));
        try {
            Method(type_adapter, "validate_python"_n)(stored_value(field_name));
        } catch (py::error_already_set& e) {
            Handling handling(e);
            if (e.matches(global("ValidationError"_n))) return;
            throw;
        }
        setitem(cleaned, field_name, stored_value(field_name));
    });
    return cleaned;
}
static const Def clean_data_def{"_clean_data",
                                body<clean_data>,
                                {{"self"}, {"model_class", "type[Model]"}, Param("data", "dict[str, Any]").exactly(Type::Dict)},
                                "dict[str, Any]",
                                Type::Dict};

// _process_object_schema(self, object_schema: "ObjectSchema", class_name:
// "str", buffer: "list[...]") -> "ObjectSchema": a deep copy whose properties
// are keyed by field id, one per field of the class's full field list; a
// deleted field, or one the schema lacks, becomes a placeholder.
static py::object process_object_schema(Call& c) {
    py::handle self = c.self(), object_schema = c[1], class_name = c[2], buffer = c[3];
    py::object fields = call_method(self, "generate_full_object_schema"_n, class_name, object_schema, buffer);
    py::object new_object_schema = call_method(object_schema, "model_copy"_n, "deep"_kw = Py_True);
    py::object properties = getattr(new_object_schema, "properties"_n);
    if (!truthy(properties)) properties = py::dict();
    setattr(new_object_schema, "properties"_n, py::dict());
    for_each(fields, [&](py::handle field) {
        py::object field_id = getattr(field, "field_id"_n);
        bool taken_over = !truthy(getattr(field, "is_deleted"_n));
        if (taken_over) {
            int present = PySequence_Contains(properties.ptr(), getattr(field, "field_name"_n).ptr());
            if (present < 0) raise_pending();
            taken_over = present;
        }
        if (taken_over) {
            py::object property = getitem(properties, getattr(field, "field_name"_n));
            setitem(getattr(new_object_schema, "properties"_n), field_id, property);
            // Each assignment reaches the stored entry anew, value first.
            py::object value = getattr(field, "field_id"_n);
            setattr(getitem(getattr(new_object_schema, "properties"_n), field_id), "field_id"_n, value);
            value = getattr(field, "field_name"_n);
            setattr(getitem(getattr(new_object_schema, "properties"_n), field_id), "field_name"_n, value);
            setattr(getitem(getattr(new_object_schema, "properties"_n), field_id), "is_deleted"_n, Py_False);
        } else {
            py::object property_data = global("PropertyData"_n);
            py::object title = getattr(field, "field_name"_n);
            py::object is_deleted = getattr(field, "is_deleted"_n);
            py::object field_name = getattr(field, "field_name"_n);
            py::object id = getattr(field, "field_id"_n);
            py::object type = getattr(field, "field_type"_n);
            py::object placeholder =
                call(property_data, "title"_kw = title, "is_deleted"_kw = is_deleted, "field_name"_kw = field_name,
                     "field_id"_kw = id, "type"_kw = type, "default"_kw = Py_None, "items"_kw = Py_None,
                     "options"_kw = Py_None, "read_only"_kw = Py_False);
            setitem(getattr(new_object_schema, "properties"_n), field_id, placeholder);
        }
    });
    return new_object_schema;
}
static const Def process_object_schema_def{
    "_process_object_schema",
    body<process_object_schema>,
    {{"self"},
     {"object_schema", "ObjectSchema"},
     text("class_name"),
     Param("buffer", "list[tuple[str, ObjectSchema, SchemaTypes]]").exactly(Type::List)},
    "ObjectSchema"};

// One stored class schema into the table-schema cache: appended to the
// working buffer, prepared against it, stamped with the stored record's
// version and the class name, cached under the lower-cased name.
static void cache_schema(py::handle self, py::handle buffer, py::handle object_schema, py::handle version_record) {
    Method append(buffer, "append"_n);
    py::object title = getattr(object_schema, "title"_n);
    append(py::make_tuple(title, object_schema, member<"SchemaTypes", "CORE">()));
    py::object convert = global("object_schema_to_table_schema"_n);
    Method process(self, "_process_object_schema"_n);
    py::object schema = call(convert, process(object_schema, getattr(object_schema, "title"_n), buffer));
    py::object version = getattr(getattr(call_method(version_record, "get_metadata"_n), "address"_n),
                                 "object_version"_n);
    setattr(getattr(schema, "address"_n), "class_version"_n, version);
    title = getattr(object_schema, "title"_n);
    setattr(getattr(schema, "address"_n), "class_name"_n, title);
    py::object manager = getattr(self, "_table_schemas_manager"_n);
    Method set_cache(manager, "set_schemas_cache"_n);
    py::object key = call_method(getattr(getattr(schema, "address"_n), "class_name"_n), "lower"_n);
    set_cache(key, schema);
}

// register_schemas(self) -> "None": the cache filled from the stored records
// of the two core classes that describe classes, then from the class-meta
// records merged with the class records they reference (each reference once).
static py::object register_schemas(Call& c) {
    py::handle self = c.self();
    py::list buffer;

    py::object schemas = getattr(self, "schemas"_n);
    Method get_object_model(schemas, "get_model"_n);
    py::object object_class = get_object_model(getattr(member<"BaseClasses", "OBJECT">(), "value"_n));
    py::object query = Method(getattr(object_class, "objects"_n), "using"_n)(lakehouse());
    py::list titles;
    titles.append(py::str("ClassObject"));
    titles.append(py::str("ClassObjectMeta"));
    query = call_method(query, "filter"_n, "title__in"_kw = titles);
    query = call_method(query, "order_by"_n, "_metadata__updated_at"_n);
    for_each(call_method(query, "execute"_n), [&](py::handle object_object) {
        py::object schema_class = global("ObjectSchema"_n);
        py::object object_schema = call_unpacked(schema_class, call_method(object_object, "model_dump"_n));
        cache_schema(self, buffer, object_schema, object_object);
    });

    schemas = getattr(self, "schemas"_n);
    Method get_meta_model(schemas, "get_model"_n);
    py::object base_meta_class = get_meta_model(getattr(member<"BaseClasses", "CLASS_OBJECT_META">(), "value"_n));
    py::set loaded_references;
    query = Method(getattr(base_meta_class, "objects"_n), "using"_n)(lakehouse());
    query = call_method(query, "order_by"_n, "_metadata__updated_at"_n);
    for_each(call_method(query, "execute"_n), [&](py::handle meta_object) {
        py::object reference = getattr(call_method(meta_object, "get_metadata"_n), "class_meta_schema_reference"_n);
        int loaded = PySet_Contains(loaded_references.ptr(), reference.ptr());
        if (loaded < 0) raise_pending();
        if (loaded || reference.is_none()) return;
        if (PySet_Add(loaded_references.ptr(), reference.ptr()) < 0) raise_pending();
        py::object loader = call(global("ReferenceLoader"_n), reference);
        py::object class_object = Method(loader, "load_reference"_n)("using"_kw = lakehouse());
        py::object dump = call_method(meta_object, "model_dump"_n);
        Method update(dump, "update"_n);
        update(call_method(class_object, "model_dump"_n));
        py::object object_schema = call_unpacked(global("ObjectSchema"_n), dump);
        cache_schema(self, buffer, object_schema, class_object);
    });
    return py::none();
}
static const Def register_schemas_def{"register_schemas", body<register_schemas>, {{"self"}}, "None"};

static void exec() {
    import("json");
    import_from("typing", "Any");
    import_from("velmor_data.table_schemas.manager", "TableSchemasManager");
    import_from("velmor_models.classes.helpers.reference_loader", "ReferenceLoader");
    import_from("velmor_models.classes.model", "Model");
    import_from("velmor_models.enums", "BaseClasses");
    import_from("velmor_models.enums", "MetaClasses");
    import_from("velmor_models.querysets.executor", "LAKEHOUSE_DB_ALIAS");
    import_from("velmor_models.schemas.data_models.schema", "ObjectSchema");
    import_from("velmor_models.schemas.data_models.schema", "PropertyData");
    import_from("velmor_utils.models.enums", "SchemaTypes");
    import_from("velmor_utils.models.enums", "Versions");
    import_from("pydantic", "TypeAdapter");
    import_from("pydantic", "ValidationError");
    import_from("velmor.migration.base_migration_schemas", "BaseMigrationSchemas");
    import_from("velmor.migration.migration_records", "Action");
    import_from("velmor.migration.migration_records", "ClassSaveResult");
    import_from("velmor.migration.executors.base", "BaseMigrationExecutor");
    import_from("velmor.migration.utils", "object_schema_to_table_schema");

    ClassBuilder executor("DefaultMigrationExecutor", py::make_tuple(global("BaseMigrationExecutor"_n)));
    executor.method(init_def)
        .method(create_class_def)
        .method(update_class_def)
        .method(delete_class_def)
        .method(flush_buffer_def)
        .method(save_class_def)
        .method(create_table_def)
        .method(migrate_historical_data_def)
        .method(clean_data_def)
        .method(process_object_schema_def)
        .method(register_schemas_def);
    set_global("DefaultMigrationExecutor", executor.build());
}

VELMOR_MODULE(migration_runner, exec)
