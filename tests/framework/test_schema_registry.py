from typing import Any

import pytest
from pydantic import ValidationError

from velmor.configs.constants import CORE_SCHEMAS_PATH, TYPE_SCHEMAS_PATH
from velmor.errors import VelmorSchemaError
from velmor.migration.base_migration_schemas import BaseMigrationSchemas
from velmor_models.classes.manager import ClassManager
from velmor_models.classes.model import Model
from velmor_models.schemas.data_models.schema import ObjectSchema, PropertyData
from velmor_models.schemas.manager import BuildSchemasManager
from velmor_models.schemas.mixins.enrich_schemas_mixin import EnrichSchemasMixin
from velmor_utils.classes.version_manager import ClassVersionManager
from velmor_utils.models.enums import SchemaTypes


def schema(title="Person", **properties):
    return ObjectSchema(title=title, meta_class="ClassObject", properties=properties)


def compiled(object_schema, name=None):
    schemas = BaseMigrationSchemas()
    schemas.register_model(
        class_name=name or object_schema.title, object_schema=object_schema, schema_type=SchemaTypes.USER
    )
    schemas.compile_buffered_classes()
    return schemas, schemas.get_model(name or object_schema.title)


def test_compile_builds_fields_in_property_order_with_types_and_defaults():
    _, person = compiled(
        ObjectSchema(
            title="Person",
            properties={
                "name": PropertyData(type="string"),
                "age": PropertyData(type="integer", default=0),
                "tags": PropertyData(type="array", items={"type": "string"}, default=[]),
                "gone": PropertyData(type="string", is_deleted=True),
                "anything": PropertyData(),
            },
            required=["name"],
        )
    )
    assert issubclass(person, Model) and person.__name__ == "Person"
    assert list(person.model_fields) == ["name", "age", "tags", "anything"]
    assert person.model_fields["name"].annotation is str
    assert person.model_fields["age"].annotation == int | None
    assert person.model_fields["tags"].annotation == list[str] | None
    assert person.model_fields["anything"].annotation == Any | None
    first, second = person(name="a"), person(name="b")
    first.tags.append("x")
    assert (first.age, second.tags) == (0, [])  # defaults are not shared between records
    with pytest.raises(ValidationError):
        person(age=1)
    with pytest.raises(ValidationError):
        person(name="a", age="not a number")


@pytest.mark.parametrize(
    "bad, message",
    [
        (ObjectSchema(title="Not a name"), "Invalid class name"),
        (schema(**{"_private": PropertyData()}), "Invalid field name"),
        (schema(save=PropertyData()), "reserved"),
        (schema(when=PropertyData(type="datetime")), "Unknown property type"),
    ],
)
def test_compile_refuses_schemas_that_cannot_be_models(bad, message):
    schemas = BaseMigrationSchemas()
    schemas.register_model(class_name="Good", object_schema=schema("Good"), schema_type=SchemaTypes.USER)
    schemas.register_model(class_name=bad.title, object_schema=bad, schema_type=SchemaTypes.USER)
    with pytest.raises(VelmorSchemaError, match=message):
        schemas.compile_buffered_classes()
    with pytest.raises(VelmorSchemaError, match="not compiled"):
        schemas.get_model("Good")  # a failed compilation publishes nothing


def test_registering_again_replaces_the_model_at_next_compile():
    schemas, first = compiled(schema(name=PropertyData(type="string")))
    registered = schema(name=PropertyData(type="string"), age=PropertyData(type="integer"))
    schemas.register_model(class_name="Person", object_schema=registered, schema_type=SchemaTypes.USER)
    assert schemas.get_model("Person") is first  # until compiled
    registered.properties["late"] = PropertyData()  # the registry holds its own copy
    schemas.compile_buffered_classes()
    second = schemas.get_model("Person")
    assert list(second.model_fields) == ["name", "age"]
    assert ClassManager().import_model_class("Person", SchemaTypes.USER) is second


def test_versions_and_unregister():
    schemas, _ = compiled(schema())
    schemas.register_model_version(class_name="Person", class_version="v1")
    schemas.register_model_version(class_name="Person", class_version="v2")
    schemas.register_model_version(class_name="Person", class_version="v1")
    assert schemas.get_model_versions("Person") == ["v1", "v2"]
    assert ClassVersionManager().get_latest_version("Person") == "v1"

    schemas.unregister_model("Person")
    schemas.unregister_model("NeverRegistered")
    assert schemas.get_model_versions("Person") == []
    with pytest.raises(VelmorSchemaError, match="not registered"):
        schemas.get_model("Person")


def test_framework_classes_are_available_without_registration():
    schemas = BaseMigrationSchemas()
    for name in ("Object", "ClassObject", "ClassObjectMeta"):
        assert schemas.get_model(name).__name__ == name
    assert "properties" in schemas.get_model("ClassObject").model_fields


def test_framework_schema_folders_and_enrichment():
    type_schemas = BuildSchemasManager.load_schemas_from_path(TYPE_SCHEMAS_PATH)
    core_schemas = BuildSchemasManager.load_schemas_from_path(CORE_SCHEMAS_PATH)
    assert "Object" in [s.title for s in type_schemas]
    assert [s.title for s in core_schemas] == ["ClassObject", "ClassObjectMeta"]
    assert BuildSchemasManager.load_schemas_from_path(TYPE_SCHEMAS_PATH / "missing") == []

    user = [schema(name=PropertyData(type="string", field_id="f-1"))]
    result = EnrichSchemasMixin().enrich_configs(
        type_schemas=type_schemas, core_schemas=core_schemas, contrib_schemas=[], user_schemas=user
    )
    assert len(result) == 4 and all(isinstance(group, list) for group in result)
    enriched = result[3][0].properties["name"]
    assert (enriched.field_name, enriched.field_id) == ("name", "f-1")
    assert user[0].properties["name"].field_name is None  # the inputs are left alone


def test_load_schemas_reads_json_files_in_name_order(tmp_path):
    (tmp_path / "b.json").write_text('{"title": "B"}')
    (tmp_path / "a.json").write_text('{"title": "A", "properties": {"x": {"type": "string"}}}')
    (tmp_path / "notes.txt").write_text("not a schema")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "c.json").write_text('{"title": "C"}')
    loaded = BuildSchemasManager.load_schemas_from_path(tmp_path)
    assert [s.title for s in loaded] == ["A", "B"]
    assert loaded[0].properties["x"].type == "string"
