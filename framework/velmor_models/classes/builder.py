"""Builds model classes from class schemas."""

import copy
import keyword
from typing import Any

from pydantic import Field, create_model

from velmor.errors import VelmorSchemaError
from velmor_models.classes.model import Model
from velmor_models.schemas.data_models.schema import ObjectSchema, PropertyData

_TYPES: dict[str, Any] = {
    "string": str,
    "integer": int,
    "number": float,
    "boolean": bool,
    "object": dict[str, Any],
    "array": list[Any],
}

# Names a field cannot take without hiding what every record offers.
_RESERVED = {name for name in dir(Model) if not name.startswith("__")}


def _python_type(prop: PropertyData) -> Any:
    if prop.type is None:
        return Any
    try:
        python_type = _TYPES[prop.type]
    except (KeyError, TypeError):
        raise VelmorSchemaError(f"Unknown property type {prop.type!r} of property {prop.title!r}") from None
    if prop.type == "array" and isinstance(prop.items, dict) and prop.items.get("type") in _TYPES:
        python_type = list[_TYPES[prop.items["type"]]]
    return python_type


def build_model_class(object_schema: ObjectSchema, schema_type: Any = None, name: str | None = None) -> type[Model]:
    """A new subclass of Model, named `name` (default: the schema's title), whose fields are the
    schema's live properties, in their order.

    A property listed in the schema's `required` has no default; every other one accepts None
    and defaults to the property's default.
    """
    name = object_schema.title if name is None else name
    if not isinstance(name, str) or not name.isidentifier() or keyword.iskeyword(name):
        raise VelmorSchemaError(f"Invalid class name {name!r}")
    required = set(object_schema.required or ())
    fields: dict[str, Any] = {}
    for key, prop in (object_schema.properties or {}).items():
        if prop.is_deleted:
            continue
        field_name = prop.field_name or key
        if not field_name.isidentifier() or field_name.startswith("_") or keyword.iskeyword(field_name):
            raise VelmorSchemaError(f"Invalid field name {field_name!r} in class {name!r}")
        if field_name in _RESERVED:
            raise VelmorSchemaError(f"Field name {field_name!r} of class {name!r} is reserved")
        python_type = _python_type(prop)
        if key in required or field_name in required:
            fields[field_name] = (python_type, ...)
        else:
            default = prop.default
            fields[field_name] = (python_type | None, Field(default_factory=lambda d=default: copy.deepcopy(d)))
    model = create_model(name, __base__=Model, __module__=__name__, **fields)
    model.velmor_object_schema = object_schema.model_copy(deep=True)
    model.velmor_schema_type = schema_type
    return model
