"""Lists the migration files of a migrations folder in number order, with the scanner.

A migration file is a .py file whose name starts with its number (0001_add_customer.py); the
scanner refuses a folder holding any other .py file.
"""

import command_line  # first: it takes Ctrl-C from the start

from pathlib import Path

from velmor.migration.migration_records import ModuleTypes
from velmor.migration.script_scanner import ScriptScanner

SAMPLE = Path(__file__).parent / "migrations"


def stray_file(folder):
    """The first .py file whose name does not start with a migration number, as the scanner reads
    the names: its message names no file."""
    for entry in folder.iterdir():
        if entry.is_file() and entry.suffix.lower() == ".py":
            try:
                int(entry.stem.split("_", 1)[0])
            except ValueError:
                return entry


def main(argv):
    parser = command_line.Parser(__doc__)
    parser.add_argument("folder", nargs="?", type=Path, default=SAMPLE, metavar="FOLDER",
                        help="the migrations folder (default: the sample folder examples/migrations)")
    parser.add_argument("module_name", nargs="?", metavar="MODULE_NAME",
                        help="list it as the migrations of this contrib module (default: the application's)")
    args = parser.parse_args(argv)
    folder, module_name = args.folder, args.module_name
    module_type = ModuleTypes.CONTRIB if module_name else ModuleTypes.APP
    try:
        # The scanner lists a missing folder as empty: a mistyped name would pass for an empty folder.
        if not folder.exists():
            parser.refuse(f"{folder} does not exist")
        if not folder.is_dir():
            parser.refuse(f"{folder} is not a folder")
        scanner = ScriptScanner(folder, module_type, module_name)
    except OSError as error:  # a folder it may not read, a name too long for the system
        parser.refuse(f"cannot list {folder}: {error.strerror}")
    except ValueError as error:
        parser.refuse(f"cannot list {folder}: the name of {stray_file(folder).name} does not start with a"
                      f" migration number ({error})", status=1)
    print(f"migrations of {folder} ({module_type.value}{', ' + module_name if module_name else ''}):")
    for migration in scanner:
        marker = " (initial)" if migration.is_initial else ""
        print(f"  {migration.number:4d}  {migration.path.name}{marker}")
    print(f"initial migration present: {scanner.has_initial_migration}")
    print(f"last migration number: {scanner.last_migration_number}")
    return 0


if __name__ == "__main__":
    command_line.run(main)
