"""Base of the migration executors: the buffer of class operations and what derives from it."""

from typing import Any

from pydantic import BaseModel

from velmor_models.classes.model import class_record_model_name
from velmor_models.schemas.data_models.schema import ObjectSchema


class FieldDescriptor(BaseModel):
    """One field of a class across the schemas an executor has seen for it."""

    field_id: str
    field_name: str
    field_type: str | None = None
    is_deleted: bool = False


class BaseMigrationExecutor:
    def __init__(self) -> None:
        # Create and update operations waiting for the next flush.
        self._buffer: list[tuple[str, ObjectSchema, Any]] = []
        # Every operation buffered during the executor's life; a flush does not empty it, so
        # later flushes still know the fields that earlier schemas of a class had.
        self._non_flushable_buffer: list[tuple[str, ObjectSchema, Any]] = []

    def buffer_class_migration(self, class_name: str, object_schema: ObjectSchema, schema_type: Any) -> None:
        entry = (class_name, object_schema, schema_type)
        self._buffer.append(entry)
        self._non_flushable_buffer.append(entry)

    def _resolve_base_class_name(self, class_name: str, meta_class: Any = None) -> str:
        """Name of the model class that stores the class records of `class_name`."""
        return class_record_model_name(meta_class)

    def generate_full_object_schema(
        self, class_name: str, object_schema: ObjectSchema, buffer: list[tuple[str, ObjectSchema, Any]]
    ) -> list[FieldDescriptor]:
        """Every field the class has had: those of the buffered schemas of `class_name`, then
        those of `object_schema`, once per field id in order of first appearance. A field that
        `object_schema` lacks or marks deleted is deleted."""
        fields: dict[str, FieldDescriptor] = {}
        schemas = [schema for name, schema, _ in buffer if name == class_name]
        schemas.append(object_schema)
        for schema in schemas:
            for key, prop in (schema.properties or {}).items():
                field_id = prop.field_id or key
                fields[field_id] = FieldDescriptor(
                    field_id=field_id,
                    field_name=prop.field_name or key,
                    field_type=prop.type,
                    is_deleted=bool(prop.is_deleted),
                )
        current = {
            prop.field_id or key for key, prop in (object_schema.properties or {}).items() if not prop.is_deleted
        }
        for field_id, field in fields.items():
            if field_id not in current:
                field.is_deleted = True
        return list(fields.values())

    def flush_buffer(self) -> None:
        """The base's flush step: the buffered operations are done with."""
        self._buffer = []
