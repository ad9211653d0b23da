"""The store of applied migrations as plain Python: the twin of velmor.migration.history_ledger."""

import json
from abc import ABC
from abc import abstractmethod
from typing import Any

from velmor_data.connections.manager import ConnectionsManager
from velmor_data.manager import VelmorDataManager
from velmor_data.table_schemas.manager import TableSchemasManager
from velmor_utils.config.data_models.velmor_config import VelmorConfig  # noqa: F401
from velmor_utils.config.manager import VelmorConfigManager
from velmor_utils.models.data_models.address import Address
from velmor_utils.models.data_models.metadata import Metadata
from velmor_utils.models.data_models.reference import Reference
from velmor_utils.models.data_models.reference import ReferenceData
from velmor_utils.models.data_models.table_schema import TableColumnSchema
from velmor_utils.models.data_models.table_schema import TableSchema
from velmor_utils.models.enums import Versions
from velmor_utils.query.utils import Q
from velmor_utils.utils.identifier import get_identifier
from velmor.configs.main import settings
from velmor.migration.utils import contrib_to_module_root_path
from velmor.migration.utils import map_module_type_to_schema_type

from .migration_records import MigrationFile
from .migration_records import ModuleTypes


class BaseMigrationStore(ABC):
    @abstractmethod
    def fetch_migrations(self) -> "list[MigrationFile]":
        pass

    @abstractmethod
    def save_migration(self, migration: "MigrationFile") -> "None":
        pass

    @abstractmethod
    def delete_migration(self, migration: "MigrationFile") -> "None":
        pass


class HistoryLedger(BaseMigrationStore):
    migration_address: "Address" = Address.from_string("resource#Migration")

    def __init__(self) -> "None":
        self._config_manager = VelmorConfigManager()
        self._velmor_config = self._config_manager.get_config()
        self._connections_manager = ConnectionsManager(list(self._velmor_config.connections.values()))
        self._init_migration_table()

    def fetch_migrations(self) -> "list[MigrationFile]":
        _connection_name = (
            self._velmor_config.resources_config.lakehouse or self._velmor_config.resources_config.repository.default
        )
        _read_connection = self._connections_manager.get_connection(_connection_name)
        _result = _read_connection.query(
            address=self.migration_address,
            conditions=Q(_metadata__is_deleted=False, _address__object_version=Versions.LATEST),
        )
        if _result is not None and type(_result) is not list:
            raise TypeError(f"Expected list, got {type(_result).__name__}")
        _applied_migrations = []
        for _migration in _result:
            if _migration["module_name"]:
                _path_module = contrib_to_module_root_path(_migration["module_name"])
            else:
                _path_module = settings.APP_PATH / settings.MIGRATIONS_DIRECTORY_NAME
            number = _migration["number"]
            migration_name = _migration["migration_name"]
            path = _path_module / migration_name
            if (type(migration_name) is not str or migration_name in ("", "..")
                    or path.parent != _path_module or path.name != migration_name):
                raise ValueError(f"Stored migration name {migration_name!r} is not a file name")
            _applied_migrations.append(
                MigrationFile(
                    number=number,
                    path=path,
                    type=ModuleTypes(_migration["module_type"]),
                    module=_migration["module_name"],
                    applied_at=_migration["applied_at"],
                    stored_address=Address(**_migration["_metadata"]["address"]),
                )
            )
        return _applied_migrations

    def save_migration(self, migration: "MigrationFile") -> "None":
        _migration_data = self._build_migration_data(migration)
        _address, _metadata = self._build_migration_metadata(migration)
        self._save_historical_data(address=_address, data=_migration_data, metadata=_metadata)
        repository_connection_name = self._velmor_config.resources_config.repository.default
        lakehouse_connection_name = self._velmor_config.resources_config.lakehouse
        if repository_connection_name and repository_connection_name != lakehouse_connection_name:
            _connection = self._connections_manager.get_connection(
                self._velmor_config.resources_config.repository.default
            )
            _connection.insert(address=_address, data={**_migration_data, "_metadata": _metadata})

    def delete_migration(self, migration: "MigrationFile") -> "None":
        if not migration.stored_address:
            return
        _migration_data = self._build_migration_data(migration)
        _historical_address = migration.stored_address.model_copy(update={"object_version": get_identifier()})
        _, _metadata = self._build_migration_metadata(migration, object_id=migration.stored_address.object_id)
        _metadata["prior_version"] = migration.stored_address.object_version
        _metadata["is_deleted"] = True
        self._save_historical_data(address=_historical_address, data=_migration_data, metadata=_metadata)
        if self._velmor_config.resources_config.repository.default:
            _connection = self._connections_manager.get_connection(
                self._velmor_config.resources_config.repository.default
            )
            _connection.delete(migration.stored_address)

    def _save_historical_data(
        self, address: "Address", data: "dict[str, Any]", metadata: "dict[str, Any]"
    ) -> "None":
        for name, value in (("data", data), ("metadata", metadata)):
            if type(value) is not dict:
                raise TypeError(
                    f"Argument '{name}' has incorrect type (expected dict, got {type(value).__name__})"
                )
        if not self._velmor_config.resources_config.lakehouse:
            return
        _connection = self._connections_manager.get_connection(self._velmor_config.resources_config.lakehouse)
        _connection.put(address=address, data=data)
        _connection.put(address=Address.from_string(f"resource#Metadata::{get_identifier()}"), data=metadata)

    @staticmethod
    def _build_migration_data(migration: "MigrationFile") -> "dict[str, Any]":
        return {
            "number": migration.number,
            "migration_name": migration.path.name,
            "module_type": migration.type.value,
            "module_name": migration.module,
            "applied_at": migration.applied_at,
        }

    @classmethod
    def _build_migration_metadata(
        cls, migration: "MigrationFile", object_id: "str | None" = None
    ) -> "tuple[Address, dict[str, Any]]":
        _address = cls.migration_address.model_copy(
            update={"object_id": object_id if object_id else get_identifier(), "object_version": get_identifier()}
        )
        _transaction_manager = VelmorDataManager().get_transaction_manager()
        _metadata = json.loads(
            Metadata(
                address=_address,
                class_schema_reference=Reference(
                    ref=ReferenceData(
                        **cls.migration_address.model_copy(update={"class_version": Versions.LATEST}).model_dump()
                    )
                ),
                class_schema_type=map_module_type_to_schema_type(migration.type),
                transaction=_transaction_manager.transaction_object.address,
            ).model_dump_json()
        )
        return _address, _metadata

    def _init_migration_table(self) -> "None":
        table_schema_manager = TableSchemasManager()
        table_schema_manager.register_table(
            TableSchema(
                address=self.migration_address.model_copy(
                    update={"resource": self._velmor_config.resources_config.repository.default or None}
                ),
                columns=[
                    TableColumnSchema(name="number", field_id="number", type=int, default=None, nullable=False),
                    TableColumnSchema(
                        name="migration_name", field_id="migration_name", type=str, default=None, nullable=False
                    ),
                    TableColumnSchema(
                        name="module_type", field_id="module_type", type=str, default=None, nullable=False
                    ),
                    TableColumnSchema(name="module_name", field_id="module_name", type=str, default=None, nullable=True),
                    TableColumnSchema(name="applied_at", field_id="applied_at", type=float, default=None),
                ],
                indexed=[],
                unique_columns=[],
            )
        )
