"""Access to model classes by name."""

from typing import Any

from velmor.errors import VelmorSchemaError
from velmor_models.classes.model import Model
from velmor_utils.models.enums import SchemaTypes

# Model classes by class name, shared by every ClassManager of the process.
_MODEL_CLASSES: dict[str, type[Model]] = {}


class ClassManager:
    def import_model_class(self, name: str, schema_type: Any) -> type[Model]:
        """The model class of that name: the one last published, else, for the framework's type
        and core classes, the one built from the framework's own class schemas."""
        model = _MODEL_CLASSES.get(name)
        if model is not None:
            return model
        schema = self.framework_schema(name, schema_type)
        if schema is None:
            raise VelmorSchemaError(f"No model class {name!r} of schema type {schema_type!r}")
        from velmor_models.classes.builder import build_model_class

        model = build_model_class(schema, SchemaTypes(schema_type))
        _MODEL_CLASSES[name] = model
        return model

    @staticmethod
    def register_model_class(model: type[Model]) -> None:
        """Publishes a model class under its class name, replacing an earlier one."""
        if not (isinstance(model, type) and issubclass(model, Model)):
            raise TypeError(f"Expected a Model subclass, got {model!r}")
        _MODEL_CLASSES[model.__name__] = model

    @staticmethod
    def unregister_model_class(name: str) -> None:
        _MODEL_CLASSES.pop(name, None)

    @staticmethod
    def framework_schema(name: str, schema_type: Any):
        from velmor.configs.constants import CORE_SCHEMAS_PATH, TYPE_SCHEMAS_PATH
        from velmor_models.schemas.manager import BuildSchemasManager

        folders = {SchemaTypes.TYPE: TYPE_SCHEMAS_PATH, SchemaTypes.CORE: CORE_SCHEMAS_PATH}
        folder = folders.get(schema_type)
        if folder is None:
            return None
        for schema in BuildSchemasManager.load_schemas_from_path(folder):
            if schema.title == name:
                return schema
        return None
