"""Class schemas and property schemas, as read from class-schema JSON files."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict


class PropertyData(BaseModel):
    """One property of a class schema. Extra keys of a schema file are kept."""

    model_config = ConfigDict(extra="allow")

    title: str | None = None
    type: str | None = None
    field_name: str | None = None
    field_id: str | None = None
    is_deleted: bool = False
    default: Any = None
    items: Any = None
    options: Any = None
    read_only: bool = False


class ObjectSchema(BaseModel):
    """One class schema: the class name (title), its meta class and its properties."""

    model_config = ConfigDict(extra="allow")

    title: str
    type: str = "object"
    description: str | None = None
    meta_class: str | None = None
    # Name of the class this one derives from; None for the base object class.
    base_class: str | None = None
    properties: dict[str, PropertyData] | None = None
    required: list[str] | None = None
