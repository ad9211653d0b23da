"""The database migration executor as plain Python: the twin of velmor.migration.executors.migration_runner."""

import json
from typing import Any

from velmor_data.table_schemas.manager import TableSchemasManager
from velmor_models.classes.helpers.reference_loader import ReferenceLoader
from velmor_models.classes.model import Model
from velmor_models.enums import BaseClasses
from velmor_models.enums import MetaClasses
from velmor_models.querysets.executor import LAKEHOUSE_DB_ALIAS
from velmor_models.schemas.data_models.schema import ObjectSchema
from velmor_models.schemas.data_models.schema import PropertyData
from velmor_utils.models.enums import SchemaTypes
from velmor_utils.models.enums import Versions
from pydantic import TypeAdapter
from pydantic import ValidationError
from velmor.migration.base_migration_schemas import BaseMigrationSchemas
from .migration_records import Action
from .migration_records import ClassSaveResult
from velmor.migration.executors.base import BaseMigrationExecutor
from velmor.migration.utils import object_schema_to_table_schema


def _text(name, value):
    if type(value) is not str:
        raise TypeError(f"Argument '{name}' has incorrect type (expected str, got {type(value).__name__})")


def _has(obj, name):
    try:
        getattr(obj, name)
    except BaseException:
        return False
    return True


class DefaultMigrationExecutor(BaseMigrationExecutor):
    def __init__(self, schemas: "BaseMigrationSchemas") -> "None":
        self.schemas = schemas
        self._table_schemas_manager = TableSchemasManager()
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
        base_class_name = self._resolve_base_class_name(class_name, meta_class=MetaClasses.CLASS_OBJECT)
        base_class = schemas.get_model(base_class_name)
        class_object = base_class.objects.get(
            _address__object_id=class_name, _address__object_version=Versions.LATEST).execute()
        class_object.delete()
        schemas.unregister_model(class_name)

    def flush_buffer(self) -> "None":
        for class_name, schema, schema_type in self._buffer:
            self.schemas.register_model(class_name=class_name, object_schema=schema, schema_type=schema_type)
        self.schemas.compile_buffered_classes()
        for class_name, schema, schema_type in self._buffer:
            if class_name == BaseClasses.OBJECT:
                if schema.properties:
                    for name, prop in schema.properties.items():
                        prop.field_name = name
                        prop.field_id = name
                self._create_table(schema, class_version="")
                continue
            is_meta_class_object = schema.meta_class == MetaClasses.CLASS_OBJECT
            base_class_name = self._resolve_base_class_name(class_name, meta_class=schema.meta_class)
            base_class = self.schemas.get_model(base_class_name)
            save_result = self._save_class(base_class=base_class, object_schema=schema, schema_type=schema_type)
            if is_meta_class_object:
                action = save_result.action
                if action == Action.CREATED or action == Action.UPDATED:
                    self._create_table(
                        self._process_object_schema(schema, class_name, self._non_flushable_buffer),
                        save_result.instance.get_metadata().address.object_version,
                    )
            if save_result.action != Action.NO_ACTION:
                self.schemas.register_model_version(
                    class_name=class_name, class_version=save_result.instance.get_metadata().address.object_version)
            if save_result.instance.__class__.__name__ == BaseClasses.CLASS_OBJECT:
                base_meta_class = self.schemas.get_model(BaseClasses.CLASS_OBJECT_META.value)
                self._save_class(base_class=base_meta_class, object_schema=schema, schema_type=schema_type)
            if is_meta_class_object and save_result.action == Action.UPDATED:
                self._migrate_historical_data(
                    self.schemas,
                    class_name,
                    prior_version=save_result.instance.get_metadata().prior_version,
                    new_version=save_result.instance.get_metadata().address.object_version,
                )
        super().flush_buffer()

    def _save_class(self, base_class: "type[Model]", object_schema: "ObjectSchema",
                    schema_type: "SchemaTypes") -> "ClassSaveResult":
        class_object = base_class.objects.filter(
            _address__object_id=object_schema.title, _address__object_version=Versions.LATEST).first().execute()
        if class_object is None:
            class_object = base_class(**object_schema.model_dump(), _object_id=object_schema.title)
            class_object.get_metadata().class_schema_type = schema_type
            class_object.save(force_insert=True)
            return ClassSaveResult(action=Action.CREATED, instance=class_object)
        object_schema_dict = base_class(**object_schema.model_dump()).model_dump()
        if json.dumps(object_schema_dict, sort_keys=True, default=str) == json.dumps(
                class_object.model_dump(), sort_keys=True, default=str):
            return ClassSaveResult(action=Action.NO_ACTION, instance=class_object)
        for key, value in object_schema_dict.items():
            if _has(class_object, key):
                setattr(class_object, key, value)
        class_object.save()
        return ClassSaveResult(action=Action.UPDATED, instance=class_object)

    def _create_table(self, object_schema: "ObjectSchema", class_version: "str | Versions") -> "None":
        schema = object_schema_to_table_schema(object_schema)
        schema.address.class_version = class_version
        self._table_schemas_manager.register_table(schema)

    def _migrate_historical_data(self, schemas: "BaseMigrationSchemas", class_name: "str", prior_version: "str",
                                 new_version: "str") -> "None":
        _text("class_name", class_name)
        _text("prior_version", prior_version)
        _text("new_version", new_version)
        migrated_class = schemas.get_model(class_name)
        objects_to_update = []
        for obj in migrated_class.objects.using(LAKEHOUSE_DB_ALIAS).filter(
                _address__class_version=prior_version,
                _address__object_version=Versions.LATEST,
                _metadata__is_deleted=False,
        ).order_by("_metadata__updated_at").execute():
            _model_dump = obj.model_dump()
            _data = self._clean_data(migrated_class, _model_dump)
            _data["_object_id"] = obj.get_metadata().address.object_id
            _data["_object_version"] = obj.get_metadata().address.object_version
            extra = obj.__pydantic_extra__
            if extra:
                _data.update({key: value for key, value in extra.items() if key not in _model_dump})
            new_object = migrated_class(**_data)
            new_object.get_metadata().address.class_version = new_version
            new_object.get_metadata().class_schema_reference.ref.object_version = new_version
            if class_name == BaseClasses.OBJECT or class_name == BaseClasses.CLASS_OBJECT:
                self._migrate_historical_data(schemas, new_object.object_id, prior_version, new_version)
                new_object.save(skip_hooks=True)
            else:
                objects_to_update.append(new_object)
        if objects_to_update:
            migrated_class.objects.bulk_update(objects_to_update)

    def _clean_data(self, model_class: "type[Model]", data: "dict[str, Any]") -> "dict[str, Any]":
        if type(data) is not dict:
            raise TypeError(f"Argument 'data' has incorrect type (expected dict, got {type(data).__name__})")
        cleaned_data = {}
        for field_name, field in model_class.model_fields.items():
            _type_adapter = TypeAdapter(field.annotation)
            try:
                _type_adapter.validate_python(data.get(field_name))
            except ValidationError:
                continue
            cleaned_data[field_name] = data.get(field_name)
        return cleaned_data

    def _process_object_schema(self, object_schema: "ObjectSchema", class_name: "str",
                               buffer: "list[tuple[str, ObjectSchema, SchemaTypes]]") -> "ObjectSchema":
        _text("class_name", class_name)
        if type(buffer) is not list:
            raise TypeError(f"Argument 'buffer' has incorrect type (expected list, got {type(buffer).__name__})")
        fields = self.generate_full_object_schema(class_name, object_schema, buffer)
        new_object_schema = object_schema.model_copy(deep=True)
        properties = new_object_schema.properties or {}
        new_object_schema.properties = {}
        for field in fields:
            field_id = field.field_id
            if not field.is_deleted and field.field_name in properties:
                new_object_schema.properties[field_id] = properties[field.field_name]
                new_object_schema.properties[field_id].field_id = field.field_id
                new_object_schema.properties[field_id].field_name = field.field_name
                new_object_schema.properties[field_id].is_deleted = False
            else:
                new_object_schema.properties[field_id] = PropertyData(
                    title=field.field_name,
                    is_deleted=field.is_deleted,
                    field_name=field.field_name,
                    field_id=field.field_id,
                    type=field.field_type,
                    default=None,
                    items=None,
                    options=None,
                    read_only=False,
                )
        return new_object_schema

    def register_schemas(self) -> "None":
        buffer = []
        object_class = self.schemas.get_model(BaseClasses.OBJECT.value)
        for object_object in object_class.objects.using(LAKEHOUSE_DB_ALIAS).filter(
                title__in=["ClassObject", "ClassObjectMeta"]).order_by("_metadata__updated_at").execute():
            object_schema = ObjectSchema(**object_object.model_dump())
            buffer.append((object_schema.title, object_schema, SchemaTypes.CORE))
            schema = object_schema_to_table_schema(
                self._process_object_schema(object_schema, object_schema.title, buffer))
            schema.address.class_version = object_object.get_metadata().address.object_version
            schema.address.class_name = object_schema.title
            self._table_schemas_manager.set_schemas_cache(schema.address.class_name.lower(), schema)
        base_meta_class = self.schemas.get_model(BaseClasses.CLASS_OBJECT_META.value)
        loaded_references = set()
        for meta_object in base_meta_class.objects.using(LAKEHOUSE_DB_ALIAS).order_by(
                "_metadata__updated_at").execute():
            class_object_reference = meta_object.get_metadata().class_meta_schema_reference
            if class_object_reference in loaded_references or class_object_reference is None:
                continue
            loaded_references.add(class_object_reference)
            class_object = ReferenceLoader(class_object_reference).load_reference(using=LAKEHOUSE_DB_ALIAS)
            dump = meta_object.model_dump()
            dump.update(class_object.model_dump())
            object_schema = ObjectSchema(**dump)
            buffer.append((object_schema.title, object_schema, SchemaTypes.CORE))
            schema = object_schema_to_table_schema(
                self._process_object_schema(object_schema, object_schema.title, buffer))
            schema.address.class_version = class_object.get_metadata().address.object_version
            schema.address.class_name = object_schema.title
            self._table_schemas_manager.set_schemas_cache(schema.address.class_name.lower(), schema)
