"""The migration records as plain Python: the twin of velmor.migration.migration_records."""

from dataclasses import dataclass
from enum import Enum
from pathlib import Path

from velmor_models.classes.model import Model
from velmor_models.schemas.data_models.schema import ObjectSchema
from velmor_models.schemas.data_models.schema import PropertyData
from velmor_utils.models.data_models.address import Address
from velmor_utils.models.enums import SchemaTypes


class Action(str, Enum):
    CREATED = "CREATED"
    UPDATED = "UPDATED"
    NO_ACTION = "NO_ACTION"


@dataclass
class ClassSaveResult:
    action: "Action"
    instance: "Model"


@dataclass
class ClassUpdateResult:
    is_updated: "bool"
    class_instance: "Model"


@dataclass
class MigrateResult:
    class_instance: "Model"
    is_table_created: "bool"
    is_data_migrated: "bool"


class ModuleTypes(str, Enum):
    APP = "APP"
    CORE = "CORE"
    CONTRIB = "CONTRIB"


@dataclass
class MigrationFile:
    path: "Path"
    type: "ModuleTypes"
    number: "int"
    module: "str | None" = None
    applied_at: "float | None" = None
    stored_address: "Address | None" = None

    @property
    def is_initial(self) -> "bool":
        return self.number == 0


@dataclass
class ClassSchema:
    object_schema: "ObjectSchema"
    type: "ModuleTypes"


class OperationTypes(str, Enum):
    CREATE_CLASS = "CREATE_CLASS"
    UPDATE_CLASS = "UPDATE_CLASS"
    DELETE_CLASS = "DELETE_CLASS"


@dataclass
class MigrateOperation:
    type: "OperationTypes"
    class_name: "str"
    schema_type: "SchemaTypes"
    old_schema: "ObjectSchema | PropertyData | None" = None
    new_schema: "ObjectSchema | PropertyData | None" = None


class MigrationDirection(str, Enum):
    FORWARD = "forward"
    BACKWARD = "backward"


@dataclass
class MigrationResult:
    direction: "MigrationDirection"
    migration: "MigrationFile"
