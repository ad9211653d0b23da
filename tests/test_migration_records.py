import dataclasses
import enum
import inspect
from pathlib import Path

import pytest

from leak_cases import leak_case

import velmor.migration.migration_records as records
from velmor.migration.migration_records import (
    Action,
    ClassSaveResult,
    ClassSchema,
    ClassUpdateResult,
    MigrateOperation,
    MigrateResult,
    MigrationDirection,
    MigrationFile,
    MigrationResult,
    ModuleTypes,
    OperationTypes,
)


@pytest.mark.parametrize(
    "enumeration, members",
    [
        (Action, [("CREATED", "CREATED"), ("UPDATED", "UPDATED"), ("NO_ACTION", "NO_ACTION")]),
        (ModuleTypes, [("APP", "APP"), ("CORE", "CORE"), ("CONTRIB", "CONTRIB")]),
        (OperationTypes, [("CREATE_CLASS", "CREATE_CLASS"), ("UPDATE_CLASS", "UPDATE_CLASS"), ("DELETE_CLASS", "DELETE_CLASS")]),
        (MigrationDirection, [("FORWARD", "forward"), ("BACKWARD", "backward")]),
    ],
)
def test_enumerations_are_text_members_in_order(enumeration, members):
    assert enumeration.__bases__ == (str, enum.Enum)
    assert [(m.name, m.value) for m in enumeration] == members
    for name, value in members:
        member = enumeration(value)
        assert member is enumeration[name]
        assert member == value and hash(member) == hash(value)
    assert enumeration.__module__ == "velmor.migration.migration_records"


@pytest.mark.parametrize("enumeration, text", [(MigrationDirection, "FORWARD"), (ModuleTypes, "app")])
def test_enumeration_refuses_unknown_value(enumeration, text):
    with pytest.raises(ValueError):
        enumeration(text)


RECORDS = [
    (ClassSaveResult, [("action", "Action", None), ("instance", "Model", None)]),
    (ClassUpdateResult, [("is_updated", "bool", None), ("class_instance", "Model", None)]),
    (MigrateResult, [("class_instance", "Model", None), ("is_table_created", "bool", None), ("is_data_migrated", "bool", None)]),
    (
        MigrationFile,
        [
            ("path", "Path", None),
            ("type", "ModuleTypes", None),
            ("number", "int", None),
            ("module", "str | None", "default"),
            ("applied_at", "float | None", "default"),
            ("stored_address", "Address | None", "default"),
        ],
    ),
    (ClassSchema, [("object_schema", "ObjectSchema", None), ("type", "ModuleTypes", None)]),
    (
        MigrateOperation,
        [
            ("type", "OperationTypes", None),
            ("class_name", "str", None),
            ("schema_type", "SchemaTypes", None),
            ("old_schema", "ObjectSchema | PropertyData | None", "default"),
            ("new_schema", "ObjectSchema | PropertyData | None", "default"),
        ],
    ),
    (MigrationResult, [("direction", "MigrationDirection", None), ("migration", "MigrationFile", None)]),
]


@pytest.mark.parametrize("record, fields", RECORDS, ids=[r.__name__ for r, _ in RECORDS])
def test_record_fields_types_and_defaults(record, fields):
    assert dataclasses.is_dataclass(record) and record.__bases__ == (object,)
    assert [(f.name, f.type) for f in dataclasses.fields(record)] == [(n, t) for n, t, _ in fields]
    params = inspect.signature(record).parameters
    for name, _, default in fields:
        expected = inspect.Parameter.empty if default is None else None
        assert params[name].default is expected
        if default:
            assert getattr(record, name) is None
    # a record is mutable, unordered and unhashable
    values = [object() for _ in fields]
    one = record(*values)
    assert one == record(*values)
    setattr(one, fields[0][0], "changed")
    assert one != record(*values)
    with pytest.raises(TypeError):
        hash(one)
    with pytest.raises(TypeError):
        one < one  # noqa: B015


def test_migration_file_signature_and_printable_form():
    assert str(inspect.signature(MigrationFile)) == (
        "(path: 'Path', type: 'ModuleTypes', number: 'int', module: 'str | None' = None, "
        "applied_at: 'float | None' = None, stored_address: 'Address | None' = None) -> None"
    )
    migration = MigrationFile(path="p", type=ModuleTypes.APP, number=3)
    assert repr(migration) == (
        "MigrationFile(path='p', type=<ModuleTypes.APP: 'APP'>, number=3, module=None, "
        "applied_at=None, stored_address=None)"
    )


@pytest.mark.parametrize("number, initial", [(0, True), (1, False), (0.0, True), ("0", False), (-1, False)])
def test_is_initial_compares_number_with_zero(number, initial):
    assert MigrationFile(Path("m.py"), ModuleTypes.APP, number).is_initial is initial


def test_is_initial_is_a_read_only_property_computed_at_each_read():
    migration = MigrationFile(Path("m.py"), ModuleTypes.APP, 1)
    assert "is_initial" not in [f.name for f in dataclasses.fields(MigrationFile)]
    migration.number = 0
    assert migration.is_initial is True
    with pytest.raises(AttributeError):
        migration.is_initial = False
    prop = MigrationFile.__dict__["is_initial"]
    assert isinstance(prop, property)
    assert prop.fget.__qualname__ == "MigrationFile.is_initial"
    assert prop.fget.__annotations__ == {"return": "bool"}


def test_is_initial_yields_whatever_equality_yields():
    class Weird:
        def __eq__(self, other):
            return "yes"

    assert MigrationFile("p", "t", Weird()).is_initial == "yes"


def test_records_of_different_classes_are_never_equal():
    assert ClassSchema("a", "b") != MigrationFile("a", "b", 0)
    assert ClassSchema("a", "b") != ClassUpdateResult("a", "b")


def test_nothing_checks_declared_types():
    result = ClassSaveResult("CREATED", None)
    assert result.action == "CREATED" and result.instance is None
    operation = MigrateOperation(OperationTypes.DELETE_CLASS, "Person", "CORE")
    assert operation.old_schema is None and operation.new_schema is None


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), (("p", "t"), {}), (("p", "t", 0, None, None, None, "surplus"), {}), (("p", "t", 0), {"other": 1})],
)
def test_record_construction_refusals(args, kwargs):
    with pytest.raises(TypeError):
        MigrationFile(*args, **kwargs)


def test_module_attributes():
    expected = [
        "dataclass", "Enum", "Path", "Model", "ObjectSchema", "PropertyData", "Address", "SchemaTypes",
        "Action", "ClassSaveResult", "ClassUpdateResult", "MigrateResult", "ModuleTypes", "MigrationFile",
        "ClassSchema", "OperationTypes", "MigrateOperation", "MigrationDirection", "MigrationResult",
    ]
    names = [n for n in vars(records) if not n.startswith("__")]
    assert names == expected
    assert records.dataclass is dataclasses.dataclass and records.Path is Path


# ------------------------------------------------------------------ leak pass scenarios


@leak_case("velmor.migration.migration_records:MigrationFile.is_initial")
def _(folder):
    record = MigrationFile(path=folder, type=ModuleTypes.APP, number=0)
    return lambda: record.is_initial, (record,)


@leak_case("velmor.migration.migration_records:MigrationFile.is_initial", "a number that is not an int")
def _(folder):
    record = MigrationFile(path=folder, type=ModuleTypes.APP, number=0.0)
    return lambda: record.is_initial, (record,)
