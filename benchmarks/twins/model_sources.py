"""The class-schema loaders as plain Python: the twin of velmor.migration.model_sources."""

import importlib
from abc import ABC
from abc import abstractmethod
from collections.abc import Iterator
from pathlib import Path

from velmor_models.schemas.data_models.schema import ObjectSchema
from velmor_models.schemas.manager import BuildSchemasManager
from velmor_models.schemas.mixins.enrich_schemas_mixin import EnrichSchemasMixin
from velmor.configs.constants import CORE_SCHEMAS_PATH
from velmor.configs.constants import TYPE_SCHEMAS_PATH
from velmor.configs.main import settings

from .migration_records import ClassSchema
from .migration_records import ModuleTypes


class BaseClassSchemaLoader(ABC):
    @abstractmethod
    def iter_app_schemas(self) -> "Iterator[ClassSchema]":
        pass


class JsonClassSchemaLoader(EnrichSchemasMixin, BaseClassSchemaLoader):
    def __init__(self, schemas_root_path: "Path", module_type: "ModuleTypes" = ModuleTypes.APP) -> "None":
        self.schemas_root_path = schemas_root_path
        self.module_type = module_type

    def iter_app_schemas(self) -> "Iterator[ClassSchema]":
        for schema in self._enriched_user_schemas():
            yield ClassSchema(object_schema=schema, type=self.module_type)

    def _enriched_user_schemas(self) -> "list[ObjectSchema]":
        _, _, _, user_schemas = self.enrich_configs(
            type_schemas=self._load_schemas(TYPE_SCHEMAS_PATH),
            core_schemas=self._load_schemas(CORE_SCHEMAS_PATH),
            contrib_schemas=self._load_contrib_schemas(),
            user_schemas=self._load_schemas(self.schemas_root_path),
        )
        return user_schemas

    @staticmethod
    def _load_schemas(schemas_path: "Path") -> "list[ObjectSchema]":
        return list(BuildSchemasManager.load_schemas_from_path(schemas_path))

    def _load_contrib_schemas(self) -> "list[ObjectSchema]":
        result = []
        for contrib_path in settings.CONTRIBS:
            module_path, _ = contrib_path.rsplit(".", 1)
            module = importlib.import_module(module_path)
            result.extend(self._load_schemas(Path(module.__file__).parent / "models"))
        return result
