"""Class-versions support: the registry rebuilt from the stored class records, and the table
schemas of the latest ones built from the class record merged with its class-meta record."""

import inspect
from types import SimpleNamespace

import pytest
from leak_cases import leak_case

import velmor.mixins.lineage_support as support_module
from velmor.mixins.lineage_support import LineageSupport
from velmor_data.table_schemas.manager import TableSchemasManager
from velmor_models.classes.manager import ClassManager
from velmor_utils.classes.version_manager import ClassVersionManager
from velmor_utils.models.data_models.reference import Reference, ReferenceData
from velmor_utils.models.enums import SchemaTypes

pytestmark = pytest.mark.usefixtures("clean_framework_state")


def model(name):
    schema_type = SchemaTypes.TYPE if name == "Object" else SchemaTypes.CORE
    return ClassManager().import_model_class(name, schema_type)


def save(name, object_id, **fields):
    record = model(name)(_object_id=object_id, **fields)
    record.save()
    return record.object_version


@pytest.fixture
def log(monkeypatch):
    """One log of the registry's and the table registry's calls, in order."""
    entries = []

    class Versions(ClassVersionManager):
        @classmethod
        def invalidate(cls):
            entries.append(("invalidate",))
            super().invalidate()

        def clear_versions(self):
            entries.append(("clear",))
            super().clear_versions()

        def register_class_version(self, *args, **kwargs):
            entries.append(("version", *args, list(kwargs.items())))
            super().register_class_version(*args, **kwargs)

    class Tables(TableSchemasManager):
        def register_table(self, *args):
            (table,) = args
            entries.append(("table", table.address.class_name, table.address.class_version))
            super().register_table(table)

    monkeypatch.setattr(support_module, "ClassVersionManager", Versions)
    monkeypatch.setattr(support_module, "TableSchemasManager", Tables)
    return entries


def version(name, number, latest):
    return ("version", name, number, [("is_latest", latest), ("unregister_previous_versions", False)])


INTERNAL = [("invalidate",), ("clear",), version("Object", "", True), version("Transaction", "", True)]


@pytest.mark.parametrize("create_tables", [False, True])
def test_rebuild_registers_every_stored_version_in_order(log, monkeypatch, create_tables):
    # Stored interleaved: the type-class records still come first, each kind oldest update first.
    person_1 = save("ClassObject", "Person", title="Person", properties={"name": {"type": "string"}})
    address_1 = save("Object", "Address", title="Address", properties={"street": {"type": "string"}})
    person_2 = save("ClassObject", "Person", title="Person", properties={"name": {"type": "string"}})
    address_2 = save("Object", "Address", title="Address", properties={"street": {"type": "string"}})
    shop = save("ClassObject", "Shop", title="Shop", properties={})
    imported = []
    import_model_class = ClassManager.import_model_class
    monkeypatch.setattr(ClassManager, "import_model_class",
                        lambda self, *args: imported.append(args) or import_model_class(self, *args))

    assert LineageSupport.init_class_versions(create_tables=create_tables) is None

    tables = create_tables  # each latest record's table right after its registration
    assert log == INTERNAL + [
        version("Address", address_1, False),
        version("Address", address_2, True),
        *([("table", "Address", address_2)] if tables else []),
        version("Person", person_1, False),
        version("Person", person_2, True),
        *([("table", "Person", person_2)] if tables else []),
        version("Shop", shop, True),
        *([("table", "Shop", shop)] if tables else []),
    ]
    class_meta_reads = [("ClassObjectMeta", SchemaTypes.CORE)] * 2 if tables else []
    assert imported == [("Object", SchemaTypes.TYPE), ("ClassObject", SchemaTypes.CORE)] + class_meta_reads
    registry = ClassVersionManager()
    assert registry.get_versions("Person") == [person_1, person_2]
    assert registry.get_latest_version("Address") == address_2


def test_empty_store_leaves_the_internal_classes_only(log):
    ClassVersionManager().register_class_version("Stale", "v0", is_latest=True)
    LineageSupport.init_class_versions(create_tables=True)
    assert log == INTERNAL
    assert ClassVersionManager._versions == {"Object": [""], "Transaction": [""]}
    assert TableSchemasManager().get_tables() == []


def test_class_records_without_type_records(log):
    shop = save("ClassObject", "Shop", title="Shop", properties={"name": {"type": "string", "field_id": "f1"}})
    LineageSupport().init_class_versions(create_tables=True)
    assert log == INTERNAL + [version("Shop", shop, True), ("table", "Shop", shop)]
    table = TableSchemasManager().get_table("Shop", shop)
    assert [(c.name, c.field_id, c.type) for c in table.columns] == [("name", "f1", str)]


def test_the_steps_are_looked_up_on_the_class(log):
    save("Object", "Address", title="Address", properties={})
    save("ClassObject", "Shop", title="Shop", properties={})
    calls = []

    class Support(LineageSupport):
        @staticmethod
        def register_internal_classes():
            calls.append("internal")

        @classmethod
        def _create_table(cls, class_object, **kwargs):
            calls.append((class_object.title, kwargs))

    Support.init_class_versions(create_tables=True)
    assert calls == ["internal", ("Address", {"skip_class_meta": True}), ("Shop", {})]
    assert [entry[0] for entry in log] == ["invalidate", "clear", "version", "version"]


# ------------------------------------------------------------------ one table


def class_meta_for(record, description, properties):
    """A class-meta record that refers to this version of the class record."""
    meta = model("ClassObjectMeta")(_object_id=f"meta-{description}", title=record.title, description=description,
                                    properties=properties)
    meta.get_metadata().class_meta_schema_reference = Reference(
        ref=ReferenceData(**record.get_metadata().address.model_dump()))
    meta.save(skip_hooks=True)


def test_newest_class_meta_record_is_merged_under_the_record_s_own_properties(log, monkeypatch):
    record = model("ClassObject")(
        _object_id="Person", title="Person", description="own",
        properties={"name": {"type": "string", "field_id": "f-name", "title": "Name"},
                    "age": {"type": "integer", "field_id": "f-age"},
                    "notes": {"type": "string"}},
    )
    record.save()
    class_meta_for(record, "older", {"name": {"type": "integer"}, "notes": {"type": "string"}})
    class_meta_for(record, "newer", {"name": {"type": "integer", "field_name": "full_name", "title": "Meta"},
                                     "age": {"type": "integer"}})
    record.save()  # a later class record version: its class-meta records are not the ones above
    class_meta_for(record, "other version", {})

    earlier = model("ClassObject").objects.using("lakehouse").get(
        _address__object_id="Person", _address__object_version=record.get_metadata().prior_version).execute()
    built = []
    object_schema = support_module.ObjectSchema
    monkeypatch.setattr(support_module, "ObjectSchema", lambda **params: built.append(params) or object_schema(**params))

    LineageSupport._create_table(earlier)
    (params,) = built
    assert params["description"] == "newer"  # the class-meta record's dump wins key by key
    # Only the properties the class-meta record lists; within each, the record's own fields win.
    assert params["properties"] == {
        "name": {"type": "string", "field_name": "full_name", "title": "Name", "field_id": "f-name"},
        "age": {"type": "integer", "field_id": "f-age"},
    }
    assert log == [("table", "Person", earlier.object_version)]


def test_skip_class_meta_reads_nothing_and_uses_the_record_alone(log, monkeypatch):
    record = model("Object")(_object_id="Address", title="Address",
                             properties={"street": {"type": "string", "field_id": "f1"}})
    record.save()
    monkeypatch.setattr(support_module, "ClassManager", None)  # any lookup of it would fail
    LineageSupport._create_table(record, skip_class_meta=True)
    table = TableSchemasManager().get_table("Address", record.object_version)
    assert [(c.name, c.field_id) for c in table.columns] == [("street", "f1")]
    assert log == [("table", "Address", record.object_version)]


class Record(SimpleNamespace):
    """A stored record stand-in with a fixed dump."""

    def model_dump(self):
        return self.dump

    def get_metadata(self):
        return SimpleNamespace(address=SimpleNamespace(object_version="v1"), is_latest=True)


@pytest.mark.parametrize(
    "dump, properties, error, message",
    [
        (None, {}, TypeError, "argument after ** must be a mapping, not NoneType"),
        ({"title": "X", "properties": None}, {}, AttributeError, "'NoneType' object has no attribute 'items'"),
        ({"title": "X", "properties": {"gone": {}}}, {"kept": {}}, KeyError, "'gone'"),
        ({"title": "X", "properties": {"p": {}}}, None, TypeError, "'NoneType' object is not subscriptable"),
    ],
)
def test_failure_rows(log, dump, properties, error, message):
    record = Record(dump=dump, properties=properties, object_id="X", object_version="v1", title="X")
    with pytest.raises(error) as caught:
        LineageSupport._create_table(record, skip_class_meta=True)
    assert str(caught.value) == message
    assert log == []


class Growing(dict):
    """The record's own properties; reading one adds a property to the merged mapping, as a
    hostile record may."""

    def __getitem__(self, name):
        self.merged[f"{name}-more"] = {}
        return {}


def test_merged_properties_changed_while_read(log):
    properties = Growing()
    record = Record(dump={"title": "X", "properties": {"p": {}}}, properties=properties, object_id="X",
                    object_version="v1", title="X")
    properties.merged = record.dump["properties"]  # the dump's own mapping is the one walked
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        LineageSupport._create_table(record, skip_class_meta=True)
    assert log == []


def test_a_failing_record_stops_the_rebuild_and_keeps_what_was_registered(log):
    first = save("ClassObject", "A", title="A", properties={})
    second = save("ClassObject", "B", title="B", properties={"p": {"type": "string"}})
    save("ClassObject", "C", title="C", properties={})
    record_b = model("ClassObject").objects.filter(_address__object_id="B").first().execute()
    class_meta_for(record_b, "lists an unknown property", {"unknown": {}})
    with pytest.raises(KeyError, match="unknown"):
        LineageSupport.init_class_versions(create_tables=True)
    assert log == INTERNAL + [version("A", first, True), ("table", "A", first), version("B", second, True)]
    assert ClassVersionManager().get_versions("C") == []


def test_class_shape():
    assert LineageSupport.__bases__ == (object,)
    assert [name for name in vars(LineageSupport) if not name.startswith("__")] == [
        "_create_table", "init_class_versions", "register_internal_classes"]
    assert isinstance(inspect.getattr_static(LineageSupport, "_create_table"), classmethod)
    assert isinstance(inspect.getattr_static(LineageSupport, "init_class_versions"), classmethod)
    assert isinstance(inspect.getattr_static(LineageSupport, "register_internal_classes"), staticmethod)
    assert str(inspect.signature(LineageSupport._create_table)) == (
        "(class_object: 'Model', *, skip_class_meta: 'bool' = False) -> 'None'")
    assert str(inspect.signature(LineageSupport.init_class_versions)) == "(*, create_tables: 'bool' = False) -> 'None'"
    assert str(inspect.signature(LineageSupport.register_internal_classes)) == "() -> 'None'"
    with pytest.raises(TypeError, match="takes exactly 0 positional arguments"):
        LineageSupport.register_internal_classes(1)


def test_no_reference_leak(assert_no_leak):
    save("Object", "Address", title="Address", properties={"street": {"type": "string"}})
    save("ClassObject", "Person", title="Person", properties={"name": {"type": "string"}})
    record = model("ClassObject").objects.filter(_address__object_id="Person").first().execute()
    class_meta_for(record, "meta", {"name": {"type": "integer"}})
    rebuild = lambda: LineageSupport.init_class_versions(create_tables=True)  # noqa: E731
    for _ in range(1000):  # the stand-ins' own caches settle first
        rebuild()
    # The stand-ins' own allocations wander by about a hundred blocks either way; a leak of one
    # block per rebuild would leave two thousand.
    assert_no_leak(rebuild, record, repeat=2000, slack=400)


# ------------------------------------------------------------------ leak pass scenarios

SUPPORT = "velmor.mixins.lineage_support:LineageSupport"


def stored_class_records():
    """A type-class record and a class record with its class-meta record, stored once."""
    if model("ClassObject").objects.filter(_address__object_id="LeakPerson").first().execute() is None:
        save("Object", "LeakAddress", title="LeakAddress", properties={"street": {"type": "string"}})
        save("ClassObject", "LeakPerson", title="LeakPerson", properties={"name": {"type": "string"}})
        record = model("ClassObject").objects.filter(_address__object_id="LeakPerson").first().execute()
        class_meta_for(record, "leak", {"name": {"type": "integer"}})
    return model("ClassObject").objects.filter(_address__object_id="LeakPerson").first().execute()


@leak_case(f"{SUPPORT}.init_class_versions")
def _(folder):
    stored_class_records()
    return lambda: LineageSupport.init_class_versions(create_tables=True)


@leak_case(f"{SUPPORT}._create_table")
def _(folder):
    record = stored_class_records()
    return lambda: LineageSupport._create_table(record), (record,)


@leak_case(f"{SUPPORT}._create_table", "a property the record lacks", expect=(KeyError,))
def _(folder):
    record = Record(dump={"title": "X", "properties": {"gone": {}}}, properties={}, object_id="X",
                    object_version="v1", title="X")
    return lambda: LineageSupport._create_table(record, skip_class_meta=True), (record,)


@leak_case(f"{SUPPORT}.register_internal_classes")
def _(folder):
    return LineageSupport.register_internal_classes
