from pathlib import Path

import pytest

import velmor_models.schemas
from velmor.migration.utils import (
    contrib_to_module_root_path,
    map_module_type_to_schema_type,
    object_schema_to_table_schema,
)
from velmor_data.table_schemas.manager import TableSchemasManager
from velmor_models.schemas.data_models.schema import ObjectSchema, PropertyData
from velmor_utils.models.enums import SchemaTypes


def person_table():
    return object_schema_to_table_schema(
        ObjectSchema(
            title="Person",
            properties={
                "name": PropertyData(type="string", field_id="f-name"),
                "age": PropertyData(type="integer", default=0),
                "gone": PropertyData(type="string", is_deleted=True),
            },
            required=["name"],
        )
    )


def test_object_schema_to_table_schema_lays_out_live_columns():
    table = person_table()
    assert (table.address.class_name, table.address.class_version) == ("Person", None)
    assert [(c.name, c.field_id, c.type, c.default, c.nullable) for c in table.columns] == [
        ("name", "f-name", str, None, False),
        ("age", "age", int, 0, True),
    ]
    table.address.class_version = "v1"
    table.address.class_name = "Renamed"
    assert person_table().address.class_name == "Person"  # every call builds a new table schema


def test_registrations_outlive_the_manager_and_keep_the_class_version():
    for version in ("v1", "v2"):
        table = person_table()
        table.address.class_version = version
        TableSchemasManager().register_table(table)
        table.address.class_version = "changed after registration"

    manager = TableSchemasManager()
    assert manager.get_table("Person", "v1").address.class_version == "v1"
    assert manager.get_table("Person").address.class_version == "v2"
    assert manager.get_table("Person", "v3") is None
    assert [t.address.class_version for t in manager.get_tables()] == ["v1", "v2"]


def test_schemas_cache_keeps_the_last_call_per_key():
    manager = TableSchemasManager()
    for version in ("v1", "v2"):
        table = person_table()
        table.address.class_version = version
        manager.set_schemas_cache("person", table)
    assert TableSchemasManager().get_schemas_cache("person").address.class_version == "v2"
    assert manager.get_schemas_cache("other") is None


@pytest.mark.parametrize(
    "module_type, expected",
    [("APP", SchemaTypes.USER), ("CORE", SchemaTypes.CORE), ("CONTRIB", SchemaTypes.CONTRIB)],
)
def test_map_module_type_to_schema_type(module_type, expected):
    assert map_module_type_to_schema_type(module_type) is expected


def test_map_module_type_refuses_unknown_kinds():
    with pytest.raises(ValueError, match="Unknown module type"):
        map_module_type_to_schema_type("app")


def test_contrib_to_module_root_path_is_the_modules_migrations_folder():
    path = contrib_to_module_root_path("velmor_models.schemas")
    assert path.name == "migrations"
    assert path.parent.resolve() == Path(velmor_models.schemas.__file__).parent.resolve()
