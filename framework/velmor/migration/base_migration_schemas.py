"""The schema registry: class schemas registered, compiled into model classes and versioned."""

from typing import Any

from velmor.errors import VelmorSchemaError
from velmor_models.classes.builder import build_model_class
from velmor_models.classes.manager import ClassManager
from velmor_models.classes.model import Model
from velmor_models.schemas.data_models.schema import ObjectSchema
from velmor_utils.classes.version_manager import ClassVersionManager
from velmor_utils.models.enums import SchemaTypes


class BaseMigrationSchemas:
    def __init__(self) -> None:
        self._schemas: dict[str, tuple[ObjectSchema, Any]] = {}
        # Classes registered since the last compilation, in registration order.
        self._pending: list[str] = []
        self._models: dict[str, type[Model]] = {}
        self._versions: dict[str, list[str]] = {}

    def register_model(self, class_name: str, object_schema: ObjectSchema, schema_type: Any) -> None:
        """Registers (again) the class for the next compilation; the schema is copied."""
        if not isinstance(class_name, str):
            raise TypeError(f"class_name must be str, not {type(class_name).__name__}")
        if not isinstance(object_schema, ObjectSchema):
            raise TypeError(f"object_schema must be ObjectSchema, not {type(object_schema).__name__}")
        self._schemas[class_name] = (object_schema.model_copy(deep=True), schema_type)
        if class_name in self._pending:
            self._pending.remove(class_name)
        self._pending.append(class_name)

    def compile_buffered_classes(self) -> None:
        """Builds the model classes of the classes registered since the last compilation. If
        one fails, none of them is replaced."""
        built = {}
        for class_name in self._pending:
            object_schema, schema_type = self._schemas[class_name]
            built[class_name] = build_model_class(object_schema, schema_type, name=class_name)
        for class_name, model in built.items():
            self._models[class_name] = model
            ClassManager.register_model_class(model)
        self._pending = []

    def register_model_version(self, class_name: str, class_version: str) -> None:
        """Records that this version of the class exists; it becomes the class's latest, the
        version new records of the class are stamped with."""
        versions = self._versions.setdefault(class_name, [])
        if class_version not in versions:
            versions.append(class_version)
        ClassVersionManager().register_class_version(class_name, class_version, is_latest=True)

    def get_model_versions(self, class_name: str) -> list[str]:
        return list(self._versions.get(class_name, ()))

    def get_model(self, name: str) -> type[Model]:
        """The compiled model class; the framework's own type and core classes are available
        before any migration has registered them."""
        model = self._models.get(name)
        if model is not None:
            return model
        if name in self._schemas:
            raise VelmorSchemaError(f"Model {name!r} is registered but not compiled yet")
        for schema_type in (SchemaTypes.TYPE, SchemaTypes.CORE):
            if ClassManager.framework_schema(name, schema_type) is not None:
                return ClassManager().import_model_class(name, schema_type)
        raise VelmorSchemaError(f"Model {name!r} is not registered")

    def get_schema(self, name: str) -> ObjectSchema | None:
        entry = self._schemas.get(name)
        return entry[0].model_copy(deep=True) if entry is not None else None

    def unregister_model(self, class_name: str) -> None:
        """Forgets the class: its schema, its model and its versions. Unknown names are ignored:
        a class may be deleted before its first compilation."""
        self._schemas.pop(class_name, None)
        if class_name in self._pending:
            self._pending.remove(class_name)
        self._versions.pop(class_name, None)
        model = self._models.pop(class_name, None)
        if model is not None:
            ClassManager.unregister_model_class(class_name)
