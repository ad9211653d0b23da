// StateMigrationExecutor: applies class migrations to the schema registry
// alone. Creates and updates are buffered; the flush registers and compiles
// them and, unless told not to, registers every stored version of each
// buffered class. Deletes act at once. Nothing is written to the store.
#include "executor_steps.hpp"

using namespace rt;
using namespace executors;

// __init__(self, schemas: "BaseMigrationSchemas", *, do_fetch_latest_version: "bool" = True) -> "None"
static py::object init(Call& c) {
    py::handle self = c.self();
    setattr(self, "schemas"_n, c[1]);
    setattr(self, "do_fetch_latest_version"_n, c[2]);
    call_method(c.super(), "__init__"_n);
    return py::none();
}
static const Def init_def{"__init__",
                          body<init>,
                          {{"self"},
                           {"schemas", "BaseMigrationSchemas"},
                           Param("do_fetch_latest_version", "bool", Default::True).kw()},
                          "None"};

// delete_class(self, schemas, class_name: "str", schema_type) -> "None": the
// class unregistered from the registry passed; the buffer is left alone.
static py::object delete_class(Call& c) {
    call_method(c[1], "unregister_model"_n, c[2]);
    return py::none();
}
static const Def delete_class_def{"delete_class", body<delete_class>, delete_class_params(), "None"};

// Every stored version of one buffered class's record, in the store's order.
static void register_stored_versions(py::handle self, py::handle class_name, py::handle object_schema) {
    Method resolve(self, "_resolve_base_class_name"_n);
    py::object base_class_name = resolve(class_name, "meta_class"_kw = getattr(object_schema, "meta_class"_n));
    py::object base_class = call_method(getattr(self, "schemas"_n), "get_model"_n, base_class_name);
    py::object query = Method(getattr(base_class, "objects"_n), "using"_n)(global("LAKEHOUSE_DB_ALIAS"_n));
    Method filter(query, "filter"_n);
    py::object every_class_version = member<"Versions", "ALL">();
    py::object every_object_version = member<"Versions", "ALL">();
    query = filter("_address__class_version"_kw = every_class_version, "_address__object_id"_kw = class_name,
                   "_address__object_version"_kw = every_object_version);
    for_each(call_method(query, "execute"_n), [&](py::handle class_object) {
        py::object class_version =
            getattr(getattr(call_method(class_object, "get_metadata"_n), "address"_n), "object_version"_n);
        call_method(getattr(self, "schemas"_n), "register_model_version"_n, "class_name"_kw = class_name,
                    "class_version"_kw = class_version);
    });
}

// flush_buffer(self) -> "None": register and compile; then, with the flag
// set, the stored versions of every buffered class but the base object class.
// The buffer is kept and the base's flush step is not taken.
static py::object flush_buffer(Call& c) {
    py::handle self = c.self();
    register_buffered(self);
    if (!truthy(getattr(self, "do_fetch_latest_version"_n))) return py::none();
    for_each_buffered(self, [&](py::handle class_name, py::handle object_schema, py::handle) {
        if (not_equal(class_name, member<"BaseClasses", "OBJECT">()))
            register_stored_versions(self, class_name, object_schema);
    });
    return py::none();
}
static const Def flush_buffer_def{"flush_buffer", body<flush_buffer>, {{"self"}}, "None"};

static void exec() {
    import_from("velmor_models.enums", "BaseClasses");
    import_from("velmor_models.querysets.executor", "LAKEHOUSE_DB_ALIAS");
    import_from("velmor_models.schemas.data_models.schema", "ObjectSchema");
    import_from("velmor_utils.models.enums", "SchemaTypes");
    import_from("velmor_utils.models.enums", "Versions");
    import_from("velmor.migration.base_migration_schemas", "BaseMigrationSchemas");
    import_from("velmor.migration.executors.base", "BaseMigrationExecutor");

    ClassBuilder executor("StateMigrationExecutor", py::make_tuple(global("BaseMigrationExecutor"_n)));
    executor.method(init_def)
        .method(create_class_def)
        .method(update_class_def)
        .method(delete_class_def)
        .method(flush_buffer_def);
    set_global("StateMigrationExecutor", executor.build());
}

VELMOR_MODULE(schema_runner, exec)
