"""The migration-file scanner as plain Python: the twin of velmor.migration.script_scanner."""

from collections.abc import Iterator
from pathlib import Path

from .migration_records import MigrationFile
from .migration_records import ModuleTypes


class ScriptScanner:
    def __init__(self, migrations_dir: "Path", module_type: "ModuleTypes", module_name: "str | None" = None) -> "None":
        self._migrations_path = migrations_dir
        self._module_type = module_type
        self._module_name = module_name
        self._migrations_files = []
        self._load_migration_files()

    @property
    def has_initial_migration(self) -> "bool":
        return any([migration.is_initial for migration in self._migrations_files])

    @property
    def last_migration_number(self) -> "int":
        try:
            return self._migrations_files[-1].number
        except IndexError:
            return -1

    def __iter__(self) -> "Iterator[MigrationFile]":
        return iter(self._migrations_files)

    def _load_migration_files(self) -> "None":
        if not self._migrations_path.exists():
            return
        for entry in self._migrations_path.iterdir():
            if not entry.is_file():
                continue
            if entry.suffix.lower() != ".py":
                continue
            number = int(entry.stem.split("_", 1)[0])
            self._migrations_files.append(
                MigrationFile(path=entry, type=self._module_type, module=self._module_name, number=number)
            )
        self._migrations_files.sort(key=lambda migration: migration.number)
