from velmor.migration.executors.base import BaseMigrationExecutor
from velmor_models.enums import BaseClasses, MetaClasses
from velmor_models.schemas.data_models.schema import ObjectSchema, PropertyData
from velmor_utils.models.enums import SchemaTypes


def schema(**properties):
    return ObjectSchema(title="Person", properties={name: PropertyData(**p) for name, p in properties.items()})


def test_buffer_and_flush_step():
    executor = BaseMigrationExecutor()
    first, second = schema(), schema()
    executor.buffer_class_migration("Person", first, SchemaTypes.USER)
    executor.buffer_class_migration("Pet", second, SchemaTypes.USER)
    assert executor._buffer == [("Person", first, SchemaTypes.USER), ("Pet", second, SchemaTypes.USER)]
    assert executor._buffer[0][1] is first  # the buffered schema itself, not a copy
    executor.flush_buffer()
    assert executor._buffer == []
    assert type(executor._non_flushable_buffer) is list and len(executor._non_flushable_buffer) == 2


def test_full_object_schema_keeps_fields_of_earlier_schemas_as_deleted():
    executor = BaseMigrationExecutor()
    old = schema(name={"type": "string", "field_id": "f1"}, age={"type": "integer", "field_id": "f2"})
    other_class = ObjectSchema(title="Pet", properties={"legs": PropertyData(field_id="f9")})
    executor.buffer_class_migration("Person", old, SchemaTypes.USER)
    executor.buffer_class_migration("Pet", other_class, SchemaTypes.USER)
    new = schema(
        full_name={"type": "string", "field_id": "f1"},  # renamed: same field id
        nick={"type": "string", "field_id": "f3", "is_deleted": True},
        email={"type": "string"},
    )
    fields = executor.generate_full_object_schema("Person", new, executor._non_flushable_buffer)
    assert [(f.field_id, f.field_name, f.field_type, f.is_deleted) for f in fields] == [
        ("f1", "full_name", "string", False),
        ("f2", "age", "integer", True),
        ("f3", "nick", "string", True),
        ("email", "email", "string", False),
    ]


def test_resolve_base_class_name():
    executor = BaseMigrationExecutor()
    resolve = executor._resolve_base_class_name
    assert resolve("Person", meta_class=MetaClasses.CLASS_OBJECT) == BaseClasses.CLASS_OBJECT.value
    assert resolve("Person", meta_class="ClassObject") == "ClassObject"
    assert resolve("ClassObject", meta_class=None) == BaseClasses.OBJECT.value
    assert resolve("Text", meta_class=MetaClasses.TYPE_CLASS) == BaseClasses.OBJECT.value
