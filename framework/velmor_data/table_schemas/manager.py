"""The process-wide registry of table schemas."""

from velmor_utils.models.data_models.table_schema import TableSchema

# Registered table schemas by (class name, class version) and the cache by key; both outlive
# the manager instances that fill them.
_TABLES: dict[tuple[str | None, str | None], TableSchema] = {}
_CACHE: dict[str, TableSchema] = {}


class TableSchemasManager:
    def register_table(self, table_schema: TableSchema) -> None:
        """Registers a copy of the table schema under its class name and class version; a
        later registration of the same pair replaces the earlier one."""
        if not isinstance(table_schema, TableSchema):
            raise TypeError(f"Expected TableSchema, got {type(table_schema).__name__}")
        key = (table_schema.address.class_name, table_schema.address.class_version)
        # Re-inserted so that the registration order stays the order of the latest calls.
        _TABLES.pop(key, None)
        _TABLES[key] = table_schema.model_copy(deep=True)

    def get_table(self, class_name: str, class_version: str | None = None) -> TableSchema | None:
        """The table of that class version; without a version, the one registered last."""
        if class_version is not None:
            table = _TABLES.get((class_name, class_version))
        else:
            matches = [table for (name, _), table in _TABLES.items() if name == class_name]
            table = matches[-1] if matches else None
        return table.model_copy(deep=True) if table is not None else None

    def get_tables(self) -> list[TableSchema]:
        return [table.model_copy(deep=True) for table in _TABLES.values()]

    def set_schemas_cache(self, key: str, table_schema: TableSchema) -> None:
        if not isinstance(table_schema, TableSchema):
            raise TypeError(f"Expected TableSchema, got {type(table_schema).__name__}")
        _CACHE[key] = table_schema.model_copy(deep=True)

    def get_schemas_cache(self, key: str) -> TableSchema | None:
        table = _CACHE.get(key)
        return table.model_copy(deep=True) if table is not None else None

    @staticmethod
    def clear() -> None:
        """Forgets every registration and cache entry (tests start from an empty registry)."""
        _TABLES.clear()
        _CACHE.clear()
