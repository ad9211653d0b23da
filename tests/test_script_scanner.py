import inspect
import os
from pathlib import Path

import pytest

from leak_cases import leak_case

import velmor.migration.script_scanner as scanner_module
from velmor.migration.migration_records import MigrationFile, ModuleTypes
from velmor.migration.script_scanner import ScriptScanner


def make_folder(root, *names, folders=()):
    root.mkdir(exist_ok=True)
    for name in names:
        (root / name).write_text("")
    for name in folders:
        (root / name).mkdir()
    return root


def test_lists_python_files_in_number_order(tmp_path):
    folder = make_folder(tmp_path / "m", "0000_initial.py", "0002_b.py", "0001_a.py", "README.md")
    scanner = ScriptScanner(folder, ModuleTypes.CONTRIB, "shop")
    assert [m.number for m in scanner] == [0, 1, 2]
    assert scanner.has_initial_migration is True
    assert scanner.last_migration_number == 2
    first = next(iter(scanner))
    assert first == MigrationFile(path=folder / "0000_initial.py", type=ModuleTypes.CONTRIB, number=0, module="shop")
    assert first.applied_at is None and first.stored_address is None


@pytest.mark.parametrize(
    "files, folders, numbers",
    [
        (["0005_x.PY", "0006_x.pyc", "0007_x.py.txt"], ["0008_x.py"], [5]),
        (["12.py", "0012_a_b.py"], [], [12, 12]),
        ([" 3 _x.py", "+4_y.py", "-1_z.py"], [], [-1, 3, 4]),
        ([".py", "notes"], [], []),
    ],
)
def test_name_format(tmp_path, files, folders, numbers):
    scanner = ScriptScanner(make_folder(tmp_path / "m", *files, folders=folders), ModuleTypes.APP)
    assert [m.number for m in scanner] == numbers


def test_equal_numbers_keep_listing_order(tmp_path, monkeypatch):
    folder = make_folder(tmp_path / "m", "0003_a.py", "0003_b.py", "0001_c.py")
    listing = [folder / "0003_b.py", folder / "0003_a.py", folder / "0001_c.py"]
    monkeypatch.setattr(type(folder), "iterdir", lambda self: iter(listing))
    scanner = ScriptScanner(folder, ModuleTypes.APP)
    assert [m.path.name for m in scanner] == ["0001_c.py", "0003_b.py", "0003_a.py"]
    assert scanner.last_migration_number == 3


def test_subfolders_are_not_entered(tmp_path):
    folder = make_folder(tmp_path / "m", "0001_a.py", folders=["sub"])
    (folder / "sub" / "0000_hidden.py").write_text("")
    scanner = ScriptScanner(folder, ModuleTypes.APP)
    assert [m.number for m in scanner] == [1]
    assert scanner.has_initial_migration is False


@pytest.mark.parametrize("create", [False, True], ids=["missing", "empty"])
def test_missing_or_empty_folder_holds_nothing(tmp_path, create):
    folder = tmp_path / "m"
    if create:
        folder.mkdir()
    scanner = ScriptScanner(folder, ModuleTypes.APP)
    assert list(scanner) == []
    assert scanner.has_initial_migration is False
    assert scanner.last_migration_number == -1


def test_folder_is_read_once(tmp_path):
    folder = make_folder(tmp_path / "m", "0001_a.py")
    scanner = ScriptScanner(folder, ModuleTypes.APP)
    (folder / "0000_late.py").write_text("")
    (folder / "0002_late.py").write_text("")
    assert scanner.has_initial_migration is False
    assert scanner.last_migration_number == 1
    assert [m.number for m in scanner] == [1]
    assert list(scanner) == list(scanner)


def test_second_scan_appends_and_sorts_the_whole_list(tmp_path):
    folder = make_folder(tmp_path / "m", "0001_a.py", "0000_b.py")
    scanner = ScriptScanner(folder, ModuleTypes.APP)
    assert scanner._load_migration_files() is None
    assert [m.number for m in scanner] == [0, 0, 1, 1]


@pytest.mark.parametrize("name", ["__init__.py", "notes.py", "x_0001.py"])
def test_unnumbered_python_file_fails_construction(tmp_path, name):
    folder = make_folder(tmp_path / "m", "0001_a.py", name)
    with pytest.raises(ValueError, match="invalid literal for int"):
        ScriptScanner(folder, ModuleTypes.APP)


def test_path_that_is_no_folder_or_no_path(tmp_path):
    plain = tmp_path / "file"
    plain.write_text("")
    with pytest.raises(NotADirectoryError):
        ScriptScanner(plain, ModuleTypes.APP)
    with pytest.raises(AttributeError):
        ScriptScanner(str(tmp_path), ModuleTypes.APP)


def test_construction_sets_attributes_in_order(tmp_path):
    seen = []

    class Recording(ScriptScanner):
        def __setattr__(self, name, value):
            seen.append(name)
            super().__setattr__(name, value)

    Recording(tmp_path / "nothing", ModuleTypes.CORE)
    assert seen == ["_migrations_path", "_module_type", "_module_name", "_migrations_files"]


def test_derived_class_replaces_the_scan(tmp_path):
    class Fixed(ScriptScanner):
        def _load_migration_files(self):
            self._migrations_files.append(MigrationFile("p", ModuleTypes.APP, 7))

    assert Fixed(tmp_path, ModuleTypes.APP).last_migration_number == 7


def test_last_number_checks_its_declared_type(tmp_path):
    scanner = ScriptScanner(tmp_path, ModuleTypes.APP)
    scanner._migrations_files = [MigrationFile("p", ModuleTypes.APP, "7")]
    with pytest.raises(TypeError, match=r"^Expected int, got str$"):
        scanner.last_migration_number
    scanner._migrations_files = [MigrationFile("p", ModuleTypes.APP, None)]
    assert scanner.last_migration_number is None
    scanner._migrations_files = {}
    with pytest.raises(KeyError):
        scanner.last_migration_number  # only IndexError means "no file"


def test_has_initial_reads_every_record(tmp_path):
    reads = []

    class Probe:
        def __init__(self, value):
            self.value = value

        @property
        def is_initial(self):
            reads.append(self.value)
            return self.value

    scanner = ScriptScanner(tmp_path, ModuleTypes.APP)
    scanner._migrations_files = [Probe(True), Probe(False), Probe(True)]
    assert scanner.has_initial_migration is True
    assert reads == [True, False, True]


def test_records_are_built_through_the_module_name_at_use(tmp_path, monkeypatch):
    calls = []

    def recording(**kwargs):
        calls.append(list(kwargs))
        return MigrationFile(**kwargs)

    folder = make_folder(tmp_path / "m", "0001_a.py")
    monkeypatch.setattr(scanner_module, "MigrationFile", recording)
    ScriptScanner(folder, ModuleTypes.APP)
    assert calls == [["path", "type", "module", "number"]]


def test_signatures():
    def sig(f):
        return str(inspect.signature(f))

    assert sig(ScriptScanner.__init__) == (
        "(self, migrations_dir: 'Path', module_type: 'ModuleTypes', module_name: 'str | None' = None) -> 'None'"
    )
    assert sig(ScriptScanner.__iter__) == "(self) -> 'Iterator[MigrationFile]'"
    assert sig(ScriptScanner._load_migration_files) == "(self) -> 'None'"
    assert ScriptScanner.has_initial_migration.fget.__annotations__ == {"return": "bool"}
    assert ScriptScanner.last_migration_number.fget.__annotations__ == {"return": "int"}
    assert list(vars(ScriptScanner))[:6] == [
        "__module__", "__init__", "has_initial_migration", "last_migration_number",
        "__iter__", "_load_migration_files",
    ]
    assert [n for n in vars(scanner_module) if not n.startswith("__")] == [
        "Iterator", "Path", "MigrationFile", "ModuleTypes", "ScriptScanner",
    ]


def test_no_leak_on_reads(tmp_path, assert_no_leak):
    folder = make_folder(tmp_path / "m", *[f"{i:04d}_m.py" for i in range(20)])
    module_name = "module name"
    scanner = ScriptScanner(folder, ModuleTypes.APP, module_name)
    assert_no_leak(lambda: (scanner.has_initial_migration, scanner.last_migration_number, list(scanner)), scanner)
    assert_no_leak(lambda: ScriptScanner(folder, ModuleTypes.APP, module_name), folder, module_name, repeat=500)


# ------------------------------------------------------------------ leak pass scenarios

SCANNER = "velmor.migration.script_scanner:ScriptScanner"


def scanned(folder):
    make_folder(folder / "m", "0000_initial.py", "0002_b.py", "0001_a.py", "README.md")
    return ScriptScanner(folder / "m", ModuleTypes.APP, "shop")


@leak_case(f"{SCANNER}.__init__")
def _(folder):
    scanned(folder)
    return lambda: ScriptScanner(folder / "m", ModuleTypes.APP, "shop"), (folder,)


@leak_case(f"{SCANNER}.has_initial_migration")
def _(folder):
    scanner = scanned(folder)
    return lambda: scanner.has_initial_migration, (scanner,)


@leak_case(f"{SCANNER}.last_migration_number")
def _(folder):
    scanner = scanned(folder)
    return lambda: scanner.last_migration_number, (scanner, scanner._migrations_files[-1])


@leak_case(f"{SCANNER}.last_migration_number", "a record whose number cannot be read", expect=(AttributeError,))
def _(folder):
    scanner = scanned(folder)
    scanner._migrations_files = (object(),)
    return lambda: scanner.last_migration_number, (scanner,)


@leak_case(f"{SCANNER}.__iter__")
def _(folder):
    scanner = scanned(folder)
    return lambda: iter(scanner), (scanner,)


@leak_case(f"{SCANNER}._load_migration_files")
def _(folder):
    scanner = scanned(folder)

    def scan():
        scanner._migrations_files = []
        scanner._load_migration_files()

    return scan, (scanner,)
