// The vocabulary the migration modules exchange: four text enumerations and
// seven plain records (dataclasses with their declared type texts).
#include "runtime.hpp"

using namespace rt;

// MigrationFile.is_initial -> "bool": number == 0, whatever that comparison yields.
static py::object is_initial(Call& c) {
    // Created on the first call and kept for the life of the process, so the general comparison
    // below needs no new int each time.
    static PyObject* const zero = PyLong_FromLong(0);
    py::object number = getattr(c.self(), "number"_n);
    // The exact check leaves out bool and other int subclasses, which may define their own
    // equality. An exact int keeps its signed digit count as its size: 0 has size 0 and gives
    // True, while 1 has size 1 and -1 has size -1, so both give False.
    if (PyLong_CheckExact(number.ptr())) return py::bool_(Py_SIZE(number.ptr()) == 0);  // the common case, directly
    // Values such as False or 0.0 come this way, and both compare equal to 0.
    return steal(PyObject_RichCompare(number.ptr(), zero, Py_EQ));
}
static const Def is_initial_def{"is_initial", body<is_initial>, {{"self"}}, "bool"};

static void define_records() {
    set_global("Action", text_enum("Action", {{"CREATED", "CREATED"}, {"UPDATED", "UPDATED"}, {"NO_ACTION", "NO_ACTION"}}));

    ClassBuilder save_result("ClassSaveResult");
    save_result.field("action", "Action").field("instance", "Model");
    set_global("ClassSaveResult", dataclass(save_result));

    ClassBuilder update_result("ClassUpdateResult");
    update_result.field("is_updated", "bool").field("class_instance", "Model");
    set_global("ClassUpdateResult", dataclass(update_result));

    ClassBuilder migrate_result("MigrateResult");
    migrate_result.field("class_instance", "Model").field("is_table_created", "bool").field("is_data_migrated", "bool");
    set_global("MigrateResult", dataclass(migrate_result));

    set_global("ModuleTypes", text_enum("ModuleTypes", {{"APP", "APP"}, {"CORE", "CORE"}, {"CONTRIB", "CONTRIB"}}));

    // Default for the optional fields here and in MigrateOperation. A dataclass refuses a field
    // without a default after one that has a default, so path, type and number must stay ahead of
    // the three that may be None.
    py::none none;
    ClassBuilder migration_file("MigrationFile");
    migration_file.field("path", "Path")
        .field("type", "ModuleTypes")
        .field("number", "int")
        .field("module", "str | None", none)
        .field("applied_at", "float | None", none)
        .field("stored_address", "Address | None", none)
        .method("property"_n, is_initial_def);
    set_global("MigrationFile", dataclass(migration_file));

    // AppSchemas in the loader module builds this record with the keywords object_schema and type,
    // so renaming either field means changing that call too.
    ClassBuilder class_schema("ClassSchema");
    class_schema.field("object_schema", "ObjectSchema").field("type", "ModuleTypes");
    set_global("ClassSchema", dataclass(class_schema));

    // ScriptEmitter looks an operation's type up in its operation_name_map, so a new member also
    // needs an entry there before such an operation can be rendered.
    set_global("OperationTypes", text_enum("OperationTypes", {{"CREATE_CLASS", "CREATE_CLASS"},
                                                              {"UPDATE_CLASS", "UPDATE_CLASS"},
                                                              {"DELETE_CLASS", "DELETE_CLASS"}}));

    // render_operation leaves out the argument of a falsy schema, so an operation with only
    // new_schema set renders no old_schema argument.
    ClassBuilder operation("MigrateOperation");
    operation.field("type", "OperationTypes")
        .field("class_name", "str")
        .field("schema_type", "SchemaTypes")
        .field("old_schema", "ObjectSchema | PropertyData | None", none)
        .field("new_schema", "ObjectSchema | PropertyData | None", none);
    set_global("MigrateOperation", dataclass(operation));

    // Here the two texts of a member differ in case, FORWARD against forward, so one cannot stand
    // in for the other as it can in the other enumerations.
    set_global("MigrationDirection", text_enum("MigrationDirection", {{"FORWARD", "forward"}, {"BACKWARD", "backward"}}));

    ClassBuilder migration_result("MigrationResult");
    migration_result.field("direction", "MigrationDirection").field("migration", "MigrationFile");
    set_global("MigrationResult", dataclass(migration_result));
}

static void exec() {
    import_from("dataclasses", "dataclass");
    import_from("enum", "Enum");
    // Path and the model, schema and address classes below appear in this file only inside
    // declared type texts; as module globals they let those texts be resolved.
    import_from("pathlib", "Path");
    import_from("velmor_models.classes.model", "Model");
    import_from("velmor_models.schemas.data_models.schema", "ObjectSchema");
    import_from("velmor_models.schemas.data_models.schema", "PropertyData");
    import_from("velmor_utils.models.data_models.address", "Address");
    import_from("velmor_utils.models.enums", "SchemaTypes");
    define_records();
}

VELMOR_MODULE(migration_records, exec)
