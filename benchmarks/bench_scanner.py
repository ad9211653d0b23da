"""Times the native migration-file scanner against a plain-Python class doing
the same steps, and prints each ratio (Python time / native time).

    python3.11 benchmarks/bench_scanner.py [--scale 0.1]
"""
import argparse
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from velmor.migration.migration_records import ModuleTypes
from velmor.migration.script_scanner import ScriptScanner


@dataclass
class PyMigrationFile:
    path: "Path"
    type: "ModuleTypes"
    number: "int"
    module: "str | None" = None
    applied_at: "float | None" = None
    stored_address: "object | None" = None

    @property
    def is_initial(self) -> "bool":
        return self.number == 0


class PyScriptScanner:
    def __init__(self, migrations_dir, module_type, module_name=None):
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

    def __iter__(self):
        return iter(self._migrations_files)

    def _load_migration_files(self):
        if not self._migrations_path.exists():
            return
        for entry in self._migrations_path.iterdir():
            if not entry.is_file():
                continue
            if entry.suffix.lower() != ".py":
                continue
            number = int(entry.stem.split("_", 1)[0])
            self._migrations_files.append(
                PyMigrationFile(path=entry, type=self._module_type, module=self._module_name, number=number)
            )
        self._migrations_files.sort(key=lambda migration: migration.number)


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def folder_of(root, count):
    folder = Path(root) / f"m{count}"
    folder.mkdir()
    for i in range(count):
        (folder / f"{i + 1:05d}_step.py").write_text("")
    return folder


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the full counts")
    scale = parser.parse_args().scale
    reads = max(1, int(1_000_000 * scale))
    with tempfile.TemporaryDirectory() as root:
        big, small = folder_of(root, 10_000), folder_of(root, 100)
        rows = []

        def compare(label, native, python, repeat):
            n, p = best_of(repeat, native), best_of(repeat, python)
            rows.append((label, n, p))

        compare("construct over 10,000 files",
                lambda: ScriptScanner(big, ModuleTypes.APP), lambda: PyScriptScanner(big, ModuleTypes.APP), 5)

        native, python = ScriptScanner(small, ModuleTypes.APP), PyScriptScanner(small, ModuleTypes.APP)
        assert native.has_initial_migration == python.has_initial_migration
        assert native.last_migration_number == python.last_migration_number == 100

        def reads_of(scanner, attribute):
            # a loop compiled for the attribute, so that no getattr() call is timed
            namespace = {"scanner": scanner, "reads": reads}
            exec(f"def run():\n    for _ in range(reads):\n        scanner.{attribute}\n", namespace)
            return namespace["run"]

        for attribute in ("has_initial_migration", "last_migration_number"):
            compare(f"{reads:,} reads of {attribute} (100 files)",
                    reads_of(native, attribute), reads_of(python, attribute), 1)

    print(f"{'case':<52} {'native s':>10} {'python s':>10} {'ratio':>7}")
    for label, n, p in rows:
        print(f"{label:<52} {n:10.3f} {p:10.3f} {p / n:7.2f}")


if __name__ == "__main__":
    main()
