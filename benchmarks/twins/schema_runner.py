"""The schema-registry executor as plain Python: the twin of velmor.migration.executors.schema_runner."""

from velmor_models.enums import BaseClasses
from velmor_models.querysets.executor import LAKEHOUSE_DB_ALIAS
from velmor_models.schemas.data_models.schema import ObjectSchema
from velmor_utils.models.enums import SchemaTypes
from velmor_utils.models.enums import Versions
from velmor.migration.base_migration_schemas import BaseMigrationSchemas
from velmor.migration.executors.base import BaseMigrationExecutor


def _text(name, value):
    if type(value) is not str:
        raise TypeError(f"Argument '{name}' has incorrect type (expected str, got {type(value).__name__})")


class StateMigrationExecutor(BaseMigrationExecutor):
    def __init__(self, schemas: "BaseMigrationSchemas", *, do_fetch_latest_version: "bool" = True) -> "None":
        self.schemas = schemas
        self.do_fetch_latest_version = do_fetch_latest_version
        super().__init__()

    def create_class(self, schemas: "BaseMigrationSchemas", class_name: "str", object_schema: "ObjectSchema",
                     schema_type: "SchemaTypes") -> "None":
        _text("class_name", class_name)
        if schema_type == SchemaTypes.TYPE and class_name != BaseClasses.OBJECT:
            self.schemas.register_model_version(class_name=class_name, class_version="")
            return
        self.buffer_class_migration(class_name, object_schema, schema_type)

    def update_class(self, schemas: "BaseMigrationSchemas", class_name: "str", object_schema: "ObjectSchema",
                     schema_type: "SchemaTypes") -> "None":
        _text("class_name", class_name)
        self.buffer_class_migration(class_name, object_schema, schema_type)

    def delete_class(self, schemas: "BaseMigrationSchemas", class_name: "str", schema_type: "SchemaTypes") -> "None":
        _text("class_name", class_name)
        schemas.unregister_model(class_name)

    def flush_buffer(self) -> "None":
        for class_name, object_schema, schema_type in self._buffer:
            self.schemas.register_model(class_name=class_name, object_schema=object_schema, schema_type=schema_type)
        self.schemas.compile_buffered_classes()
        if not self.do_fetch_latest_version:
            return
        for class_name, object_schema, _ in self._buffer:
            if class_name != BaseClasses.OBJECT:
                base_class_name = self._resolve_base_class_name(class_name, meta_class=object_schema.meta_class)
                base_class = self.schemas.get_model(base_class_name)
                class_objects = base_class.objects.using(LAKEHOUSE_DB_ALIAS).filter(
                    _address__class_version=Versions.ALL,
                    _address__object_id=class_name,
                    _address__object_version=Versions.ALL,
                ).execute()
                for class_object in class_objects:
                    class_version = class_object.get_metadata().address.object_version
                    self.schemas.register_model_version(class_name=class_name, class_version=class_version)
