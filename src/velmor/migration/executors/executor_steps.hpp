// What the two migration executors share, written once: buffering a create
// or an update (a type class other than the base object class is only given
// its empty model version, at once), and the registration pass that starts
// every flush. Each executor's module includes it and lists these methods in
// its own class body.
#pragma once

#include "runtime.hpp"

namespace executors {

using namespace rt;

// The parameters of create_class and update_class after the instance.
inline std::vector<Param> class_operation_params() {
    return {{"self"},
            {"schemas", "BaseMigrationSchemas"},
            text("class_name"),
            {"object_schema", "ObjectSchema"},
            {"schema_type", "SchemaTypes"}};
}

// create_class(self, schemas, class_name: "str", object_schema, schema_type) -> "None":
// the `schemas` argument is never read; the executor's own registry is.
inline py::object create_class(Call& c) {
    py::handle self = c.self(), class_name = c[2], object_schema = c[3], schema_type = c[4];
    if (equal(schema_type, member<"SchemaTypes", "TYPE">()) &&
        not_equal(class_name, member<"BaseClasses", "OBJECT">())) {
        call_method(getattr(self, "schemas"_n), "register_model_version"_n, "class_name"_kw = class_name,
                    "class_version"_kw = ""_n);
        return py::none();
    }
    call_method(self, "buffer_class_migration"_n, class_name, object_schema, schema_type);
    return py::none();
}
inline const Def create_class_def{"create_class", body<create_class>, class_operation_params(), "None"};

// update_class(self, schemas, class_name: "str", object_schema, schema_type) -> "None":
// buffered, type schemas included.
inline py::object update_class(Call& c) {
    call_method(c.self(), "buffer_class_migration"_n, c[2], c[3], c[4]);
    return py::none();
}
inline const Def update_class_def{"update_class", body<update_class>, class_operation_params(), "None"};

// The parameters of delete_class after the instance; each executor deletes its own way.
inline std::vector<Param> delete_class_params() {
    return {{"self"}, {"schemas", "BaseMigrationSchemas"}, text("class_name"), {"schema_type", "SchemaTypes"}};
}

// fn(class_name, object_schema, schema_type) for each entry of the buffer,
// read anew, each entry unpacked into exactly three values.
template <class F>
void for_each_buffered(py::handle self, F&& fn) {
    for_each(getattr(self, "_buffer"_n), [&](py::handle entry) {
        auto [class_name, object_schema, schema_type] = unpack<3>(entry);
        fn(class_name, object_schema, schema_type);
    });
}

// The first pass of a flush: every buffered class registered with the
// executor's registry, in buffer order, then one compilation (also of an
// empty buffer).
inline void register_buffered(py::handle self) {
    for_each_buffered(self, [&](py::handle class_name, py::handle object_schema, py::handle schema_type) {
        call_method(getattr(self, "schemas"_n), "register_model"_n, "class_name"_kw = class_name,
                    "object_schema"_kw = object_schema, "schema_type"_kw = schema_type);
    });
    call_method(getattr(self, "schemas"_n), "compile_buffered_classes"_n);
}

}  // namespace executors
