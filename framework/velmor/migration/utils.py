"""Helpers of the migration machinery."""

import importlib
from pathlib import Path
from typing import Any

from velmor.configs.main import settings
from velmor.errors import VelmorSchemaError
from velmor_models.classes.model import DEFAULT_RESOURCE
from velmor_models.schemas.data_models.schema import ObjectSchema
from velmor_utils.models.data_models.address import Address
from velmor_utils.models.data_models.table_schema import TableColumnSchema, TableSchema
from velmor_utils.models.enums import SchemaTypes

_COLUMN_TYPES: dict[str | None, type] = {
    None: object,
    "string": str,
    "integer": int,
    "number": float,
    "boolean": bool,
    "object": dict,
    "array": list,
}

_SCHEMA_TYPES = {"APP": SchemaTypes.USER, "CORE": SchemaTypes.CORE, "CONTRIB": SchemaTypes.CONTRIB}


def object_schema_to_table_schema(object_schema: ObjectSchema) -> TableSchema:
    """A new table schema: one column per live property (deleted ones have no column), keyed
    by field id; the address names the class, without a class version."""
    if not isinstance(object_schema, ObjectSchema):
        raise TypeError(f"Expected ObjectSchema, got {type(object_schema).__name__}")
    required = set(object_schema.required or ())
    columns = []
    for key, prop in (object_schema.properties or {}).items():
        if prop.is_deleted:
            continue
        try:
            column_type = _COLUMN_TYPES[prop.type]
        except (KeyError, TypeError):
            raise VelmorSchemaError(f"Unknown property type {prop.type!r} of {object_schema.title}.{key}") from None
        name = prop.field_name or key
        columns.append(
            TableColumnSchema(
                name=name,
                field_id=prop.field_id or key,
                type=column_type,
                default=prop.default,
                nullable=key not in required and name not in required,
            )
        )
    return TableSchema(
        address=Address(resource=DEFAULT_RESOURCE, class_name=object_schema.title),
        columns=columns,
        indexed=[],
        unique_columns=[],
    )


def contrib_to_module_root_path(module_name: str) -> Path:
    """The migrations folder of a contributed module: beside the module's file."""
    module = importlib.import_module(module_name)
    return Path(module.__file__).parent / settings.MIGRATIONS_DIRECTORY_NAME


def map_module_type_to_schema_type(module_type: Any) -> SchemaTypes:
    """The schema type of a module kind: the application's classes are user classes."""
    value = getattr(module_type, "value", module_type)
    try:
        return _SCHEMA_TYPES[value]
    except (KeyError, TypeError):
        raise ValueError(f"Unknown module type {module_type!r}") from None
