"""The migration-file scanner: construction over a folder, and the two properties over 100 records.

A benchmark file gives `cases(side)`: (label, run) pairs, where run(n) does the operation n times
with side's classes (side.module("script_scanner") is the native module or its twin)."""

import tempfile
from pathlib import Path

_folders = {}


def folder_of(count):
    """A folder of `count` migration files, made once per run."""
    if count not in _folders:
        root = Path(tempfile.mkdtemp(prefix="velmor-bench-"))
        for i in range(count):
            (root / f"{i + 1:05d}_step.py").write_text("")
        _folders[count] = root
    return _folders[count]


def reads(obj, attribute):
    """run(n) reading obj.attribute n times in a compiled loop (no getattr() call timed)."""
    namespace = {"obj": obj}
    exec(f"def run(n):\n    for _ in range(n):\n        obj.{attribute}\n", namespace)
    return namespace["run"]


def cases(side):
    scanner = side.module("script_scanner").ScriptScanner
    app = side.module("migration_records").ModuleTypes.APP
    big, small = folder_of(2_000), folder_of(100)

    def construct(n):
        for _ in range(n):
            scanner(big, app)

    hundred = scanner(small, app)
    assert hundred.last_migration_number == 100 and not hundred.has_initial_migration
    return [
        ("scanner: construct over 2,000 files", construct),
        ("scanner: has_initial_migration, 100 records", reads(hundred, "has_initial_migration")),
        ("scanner: last_migration_number", reads(hundred, "last_migration_number")),
    ]
