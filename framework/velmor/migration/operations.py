"""The operations a generated migration file lists (imported there as `migrations`).

Each operation only keeps what the file gave it; applying it is the migration runner's business.
"""

from typing import Any


class MigrationOperation:
    def __init__(
        self,
        *,
        schema_type: Any,
        class_name: str,
        old_schema: dict[str, Any] | None = None,
        new_schema: dict[str, Any] | None = None,
    ) -> None:
        self.schema_type = schema_type
        self.class_name = class_name
        self.old_schema = old_schema
        self.new_schema = new_schema


class CreateClass(MigrationOperation):
    pass


class UpdateClass(MigrationOperation):
    pass


class DeleteClass(MigrationOperation):
    pass
