"""Lists the migration files of a migrations folder in number order, with the scanner.

A migration file is a .py file whose name starts with its number (0001_add_customer.py); the
scanner refuses a folder holding any other .py file.
"""
import argparse
import sys
from pathlib import Path

from velmor.migration.migration_records import ModuleTypes
from velmor.migration.script_scanner import ScriptScanner

SAMPLE = Path(__file__).parent / "migrations"


class Parser(argparse.ArgumentParser):
    def error(self, message):
        """A wrong argument in one line, not the usage too."""
        self.exit(2, f"{self.prog}: {message} (see --help)\n")


def main(argv):
    parser = Parser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder", nargs="?", type=Path, default=SAMPLE, metavar="FOLDER",
                        help="the migrations folder (default: the sample folder examples/migrations)")
    parser.add_argument("module_name", nargs="?", metavar="MODULE_NAME",
                        help="list it as the migrations of this contrib module (default: the application's)")
    args = parser.parse_args(argv)
    folder, module_name = args.folder, args.module_name
    # The scanner lists a missing folder as empty: a mistyped name would pass for an empty folder.
    if not folder.exists():
        parser.exit(2, f"{parser.prog}: {folder} does not exist\n")
    if not folder.is_dir():
        parser.exit(2, f"{parser.prog}: {folder} is not a folder\n")

    module_type = ModuleTypes.CONTRIB if module_name else ModuleTypes.APP
    try:
        scanner = ScriptScanner(folder, module_type, module_name)
    except ValueError as error:  # the scanner's own message names neither the file nor the folder
        parser.exit(1, f"{parser.prog}: cannot list {folder}: the name of a .py file there does not start"
                       f" with a migration number ({error})\n")
    print(f"migrations of {folder} ({module_type.value}{', ' + module_name if module_name else ''}):")
    for migration in scanner:
        marker = " (initial)" if migration.is_initial else ""
        print(f"  {migration.number:4d}  {migration.path.name}{marker}")
    print(f"initial migration present: {scanner.has_initial_migration}")
    print(f"last migration number: {scanner.last_migration_number}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
