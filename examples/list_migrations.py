"""Lists the migration files of a migrations folder in number order.

    python3.11 examples/list_migrations.py [FOLDER] [MODULE_NAME]

Without a folder it lists the sample folder beside this script.
"""
import sys
from pathlib import Path

from velmor.migration.migration_records import ModuleTypes
from velmor.migration.script_scanner import ScriptScanner


def main(argv):
    folder = Path(argv[1]) if len(argv) > 1 else Path(__file__).parent / "migrations"
    module_name = argv[2] if len(argv) > 2 else None
    module_type = ModuleTypes.CONTRIB if module_name else ModuleTypes.APP
    scanner = ScriptScanner(folder, module_type, module_name)
    print(f"migrations of {folder} ({module_type.value}{', ' + module_name if module_name else ''}):")
    for migration in scanner:
        marker = " (initial)" if migration.is_initial else ""
        print(f"  {migration.number:4d}  {migration.path.name}{marker}")
    print(f"initial migration present: {scanner.has_initial_migration}")
    print(f"last migration number: {scanner.last_migration_number}")


if __name__ == "__main__":
    main(sys.argv)
