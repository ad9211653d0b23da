import inspect
import types
from decimal import Decimal
from unittest import mock

import pytest

import velmor.migration.executors.migration_runner as runner_module
from executor_fakes import QuietQuery, QuietRecord, QuietRegistry, buffering, quiet_model
from leak_cases import leak_case
from velmor.errors import VelmorError
from velmor.migration.base_migration_schemas import BaseMigrationSchemas
from velmor.migration.executors.base import BaseMigrationExecutor, FieldDescriptor
from velmor.migration.executors.migration_runner import DefaultMigrationExecutor
from velmor.migration.migration_records import Action, ClassSaveResult
from velmor_data.table_schemas.manager import TableSchemasManager
from velmor_models.enums import BaseClasses, MetaClasses
from velmor_models.querysets.executor import LAKEHOUSE_DB_ALIAS
from velmor_models.schemas.data_models.schema import ObjectSchema, PropertyData
from velmor_utils.classes.version_manager import ClassVersionManager
from velmor_utils.models.enums import SchemaTypes, Versions

pytestmark = pytest.mark.usefixtures("clean_framework_state")


def book_schema(**properties):
    """A class schema of "Book" whose records are class records; properties as keyword dicts."""
    properties = properties or {"name": {"type": "string"}, "pages": {"type": "integer"}}
    return ObjectSchema(
        title="Book",
        meta_class=MetaClasses.CLASS_OBJECT.value,
        properties={name: PropertyData(**fields) for name, fields in properties.items()},
    )


@pytest.fixture
def schemas():
    return BaseMigrationSchemas()


@pytest.fixture
def executor(schemas):
    return DefaultMigrationExecutor(schemas)


def stored(model, **lookups):
    return model.objects.filter(**lookups).execute()


# ------------------------------------------------------------------ the class and its module


def test_class_shape():
    cls = DefaultMigrationExecutor
    assert cls.__bases__ == (BaseMigrationExecutor,)
    assert cls.__doc__ is None
    assert [name for name, value in vars(cls).items() if callable(value)] == [
        "__init__", "create_class", "update_class", "delete_class", "flush_buffer", "_save_class",
        "_create_table", "_migrate_historical_data", "_clean_data", "_process_object_schema", "register_schemas",
    ]
    assert str(inspect.signature(cls._process_object_schema)) == (
        "(self, object_schema: 'ObjectSchema', class_name: 'str', "
        "buffer: 'list[tuple[str, ObjectSchema, SchemaTypes]]') -> 'ObjectSchema'"
    )
    assert cls._create_table.__annotations__ == {
        "object_schema": "ObjectSchema", "class_version": "str | Versions", "return": "None"}
    assert cls._clean_data.__annotations__["return"] == "dict[str, Any]"
    assert cls._save_class.__annotations__["base_class"] == "type[Model]"
    assert [name for name in vars(runner_module) if not name.startswith("__")] == [
        "json", "Any", "TableSchemasManager", "ReferenceLoader", "Model", "BaseClasses", "MetaClasses",
        "LAKEHOUSE_DB_ALIAS", "ObjectSchema", "PropertyData", "SchemaTypes", "Versions", "TypeAdapter",
        "ValidationError", "BaseMigrationSchemas", "Action", "ClassSaveResult", "BaseMigrationExecutor",
        "object_schema_to_table_schema", "DefaultMigrationExecutor",
    ]


def test_constructor_sets_its_own_attributes_before_the_base(monkeypatch, schemas):
    seen = []
    base_init = BaseMigrationExecutor.__init__

    def spy(self):
        seen.append(dict(vars(self)))
        base_init(self)

    monkeypatch.setattr(BaseMigrationExecutor, "__init__", spy)
    executor = DefaultMigrationExecutor(schemas)
    assert list(seen[0]) == ["schemas", "_table_schemas_manager"]
    assert seen[0]["schemas"] is schemas and type(seen[0]["_table_schemas_manager"]) is TableSchemasManager
    assert executor._buffer == [] and executor._non_flushable_buffer == []


def test_zero_argument_super_is_bound_to_the_defining_class(schemas):
    calls = []

    class Recording(BaseMigrationExecutor):
        def __init__(self):
            calls.append("mixin init")
            super().__init__()

        def flush_buffer(self):
            calls.append("mixin flush")
            super().flush_buffer()

    class Derived(DefaultMigrationExecutor, Recording):
        def __init__(self, schemas):
            calls.append("derived init")
            super().__init__(schemas)

        def flush_buffer(self):
            calls.append("derived flush")
            super().flush_buffer()

    executor = Derived(schemas)
    executor.flush_buffer()
    # Each super() goes on along the instance's MRO from the class that defines the method.
    assert calls == ["derived init", "mixin init", "derived flush", "mixin flush"]
    assert executor._buffer == []


# ------------------------------------------------------------------ create, update, delete


def test_create_of_a_type_class_registers_its_empty_version_at_once(executor, schemas):
    registry = mock.Mock()
    executor.schemas = registry
    schema = mock.Mock()
    executor.create_class(schemas, "Text", schema, SchemaTypes.TYPE)
    assert registry.mock_calls == [mock.call.register_model_version(class_name="Text", class_version="")]
    assert list(registry.mock_calls[0].kwargs) == ["class_name", "class_version"]
    assert executor._buffer == [] and schema.mock_calls == []


@pytest.mark.parametrize(
    "operation, class_name, schema_type",
    [
        ("create_class", "Object", SchemaTypes.TYPE),  # the base object class has no shortcut
        ("create_class", "Book", SchemaTypes.USER),
        ("update_class", "Text", SchemaTypes.TYPE),  # no shortcut on update
    ],
)
def test_operations_that_are_buffered(executor, operation, class_name, schema_type):
    registry = executor.schemas = mock.Mock()
    schema = book_schema()
    ignored = object()  # the registry argument is never read
    assert getattr(executor, operation)(ignored, class_name, schema, schema_type) is None
    assert executor._buffer == [(class_name, schema, schema_type)]
    assert registry.mock_calls == []


def test_delete_class_deletes_the_latest_record_then_unregisters(executor):
    registry = mock.Mock()
    model = registry.get_model.return_value
    record = model.objects.get.return_value.execute.return_value
    executor.schemas = mock.Mock()
    executor.delete_class(registry, "Book", schema_type=None)
    assert registry.mock_calls == [
        mock.call.get_model(BaseClasses.CLASS_OBJECT.value),
        mock.call.get_model().objects.get(_address__object_id="Book", _address__object_version=Versions.LATEST),
        mock.call.get_model().objects.get().execute(),
        mock.call.get_model().objects.get().execute().delete(),
        mock.call.unregister_model("Book"),
    ]
    assert list(registry.mock_calls[1].kwargs) == ["_address__object_id", "_address__object_version"]
    assert record.delete.called and executor.schemas.mock_calls == []


def test_delete_class_through_the_model_layer(executor, schemas):
    executor.create_class(schemas, "Book", book_schema(), SchemaTypes.USER)
    executor.flush_buffer()
    class_objects = schemas.get_model("ClassObject")
    assert len(stored(class_objects, _address__object_id="Book")) == 1
    executor.delete_class(schemas, "Book", SchemaTypes.USER)
    assert stored(class_objects, _address__object_id="Book") == []
    with pytest.raises(VelmorError, match="'Book' is not registered"):
        schemas.get_model("Book")


def test_delete_class_failures(executor):
    registry = mock.Mock()
    registry.unregister_model.side_effect = RuntimeError("registry down")
    with pytest.raises(RuntimeError, match="registry down"):
        executor.delete_class(registry, "Book", None)
    assert registry.get_model.return_value.objects.get.return_value.execute.return_value.delete.called

    registry = mock.Mock()
    registry.get_model.return_value.objects.get.return_value.execute.side_effect = LookupError("no record")
    with pytest.raises(LookupError):
        executor.delete_class(registry, "Book", None)
    assert not registry.unregister_model.called


@pytest.mark.parametrize("bad", [None, 1, b"Book", type("Name", (str,), {})("Book")])
@pytest.mark.parametrize("operation", ["create_class", "update_class", "delete_class"])
def test_class_name_must_be_exactly_text(executor, operation, bad):
    registry = executor.schemas = mock.Mock()
    args = (registry, bad, book_schema(), SchemaTypes.TYPE)
    if operation == "delete_class":
        args = (registry, bad, SchemaTypes.TYPE)
    with pytest.raises(TypeError) as error:
        getattr(executor, operation)(*args)
    assert str(error.value) == (
        f"Argument 'class_name' has incorrect type (expected str, got {type(bad).__name__})")
    assert registry.mock_calls == [] and executor._buffer == []


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda e: e.create_class(None, "A", None), "create_class() takes exactly 5 positional arguments (4 given)"),
        (lambda e: e.delete_class(None, "A", None, None), "delete_class() takes exactly 4 positional arguments (5 given)"),
        (lambda e: e.update_class(None, "A", None, None, mode=1), "update_class() got an unexpected keyword argument 'mode'"),
        (lambda e: e.flush_buffer(1), "flush_buffer() takes exactly 1 positional argument (2 given)"),
        (lambda e: e._process_object_schema(None, "A", ()),
         "Argument 'buffer' has incorrect type (expected list, got tuple)"),
        (lambda e: e._process_object_schema(None, None, None),
         "Argument 'class_name' has incorrect type (expected str, got NoneType)"),
        (lambda e: e._migrate_historical_data(None, "A", "p", None),
         "Argument 'new_version' has incorrect type (expected str, got NoneType)"),
        (lambda e: e._migrate_historical_data(None, 1, None, None),
         "Argument 'class_name' has incorrect type (expected str, got int)"),
        (lambda e: e._clean_data(None, data=types.MappingProxyType({})),
         "Argument 'data' has incorrect type (expected dict, got mappingproxy)"),
    ],
)
def test_refused_arguments(executor, call, message):
    with pytest.raises(TypeError) as error:
        call(executor)
    assert str(error.value) == message


# ------------------------------------------------------------------ flush: the outcome of each entry


class FakeRecord:
    """A saved class record: its class name decides whether the meta record is saved."""

    def __init__(self, object_version="v2", prior_version="v1"):
        self.metadata_reads = 0
        self.object_version, self.prior_version = object_version, prior_version

    def get_metadata(self):
        self.metadata_reads += 1
        return types.SimpleNamespace(
            address=types.SimpleNamespace(object_version=self.object_version), prior_version=self.prior_version)


def record_of_class(name):
    return type(name, (FakeRecord,), {})()


class Spying(DefaultMigrationExecutor):
    """The flush's own steps recorded; _save_class answers from a list of results."""

    def __init__(self, schemas, results):
        self.calls, self.results = [], list(results)
        super().__init__(schemas)

    def _save_class(self, base_class, object_schema, schema_type):
        self.calls.append(("save", base_class, object_schema.title, schema_type))
        return self.results.pop(0)

    def _process_object_schema(self, object_schema, class_name, buffer):
        assert buffer is self._non_flushable_buffer
        self.calls.append(("process", object_schema.title, class_name))
        return "processed"

    def _create_table(self, object_schema, class_version):
        self.calls.append(("table", object_schema, class_version))

    def _migrate_historical_data(self, schemas, class_name, prior_version, new_version):
        self.calls.append(("migrate", class_name, prior_version, new_version))


@pytest.mark.parametrize(
    "meta_class, action, record_class, expected",
    [
        ("ClassObject", Action.CREATED, "ClassObject",
         [("process", "Book", "Book"), ("table", "processed", "v2"), "version", "meta"]),
        ("ClassObject", Action.UPDATED, "ClassObject",
         [("process", "Book", "Book"), ("table", "processed", "v2"), "version", "meta",
          ("migrate", "Book", "v1", "v2")]),
        ("ClassObject", Action.NO_ACTION, "ClassObject", ["meta"]),
        ("ClassObject", Action.UPDATED, "Other", [("process", "Book", "Book"), ("table", "processed", "v2"),
                                                  "version", ("migrate", "Book", "v1", "v2")]),
        ("TypeClass", Action.CREATED, "ClassObject", ["version", "meta"]),
        ("TypeClass", Action.UPDATED, "Object", ["version"]),
        (None, Action.NO_ACTION, "Object", []),
        (None, Action.NO_ACTION, "ClassObject", ["meta"]),
    ],
)
def test_flush_outcome_per_entry(meta_class, action, record_class, expected):
    registry = mock.Mock()
    saved = ClassSaveResult(action=action, instance=record_of_class(record_class))
    executor = Spying(registry, [saved, "meta result"])
    schema = ObjectSchema(title="Book", meta_class=meta_class)
    executor.update_class(None, "Book", schema, SchemaTypes.USER)
    executor.flush_buffer()

    model = registry.get_model.return_value
    steps = [("save", model, "Book", SchemaTypes.USER)]
    for step in expected:
        if step == "version":
            steps.append(("version", "v2"))
        elif step == "meta":
            steps.append(("save", model, "Book", SchemaTypes.USER))
        else:
            steps.append(step)
    versions = [("version", c.kwargs["class_version"]) for c in registry.register_model_version.call_args_list]
    # Interleave the registry's version calls into the executor's own steps by position.
    observed = list(executor.calls)
    if versions:
        index = next(i for i, step in enumerate(steps) if step == ("version", "v2"))
        observed.insert(index, versions[0])
    assert observed == steps
    assert registry.register_model_version.call_count == len(versions) <= 1
    resolve_meta = BaseClasses.CLASS_OBJECT_META.value
    assert (mock.call(resolve_meta) in registry.get_model.call_args_list) == ("meta" in expected)
    assert executor._buffer == []  # the base's flush step ran


def test_flush_calls_in_order_with_their_keywords():
    registry = mock.Mock()
    record = record_of_class("ClassObject")
    executor = Spying(registry, [ClassSaveResult(action=Action.UPDATED, instance=record), None])
    schema = book_schema()
    executor.update_class(None, "Book", schema, SchemaTypes.USER)
    executor.flush_buffer()
    names = [c[0] for c in registry.mock_calls]
    assert names == ["register_model", "compile_buffered_classes", "get_model", "register_model_version",
                     "get_model"]
    register, _, get_model, version, get_meta = registry.mock_calls
    assert list(register.kwargs.items()) == [
        ("class_name", "Book"), ("object_schema", schema), ("schema_type", SchemaTypes.USER)]
    assert get_model.args == (BaseClasses.CLASS_OBJECT.value,)
    assert list(version.kwargs.items()) == [("class_name", "Book"), ("class_version", "v2")]
    assert get_meta.args == ("ClassObjectMeta",)
    # One metadata read per value: table version, model version, prior version, new version.
    assert record.metadata_reads == 4


def test_flush_registers_everything_before_the_first_save():
    registry = mock.Mock()
    results = [ClassSaveResult(action=Action.NO_ACTION, instance=record_of_class("Object")) for _ in range(3)]
    executor = Spying(registry, results)
    order = []
    registry.register_model.side_effect = lambda **kw: order.append(("register", kw["class_name"]))
    registry.compile_buffered_classes.side_effect = lambda: order.append("compile")
    executor._save_class = lambda **kw: order.append(("save", kw["object_schema"].title)) or results.pop()
    for title in ("A", "B", "C"):
        executor.update_class(None, title, ObjectSchema(title=title), SchemaTypes.USER)
    executor.flush_buffer()
    assert order == [("register", "A"), ("register", "B"), ("register", "C"), "compile",
                     ("save", "A"), ("save", "B"), ("save", "C")]


def test_flush_of_an_empty_buffer(executor):
    registry = executor.schemas = mock.Mock()
    with mock.patch.object(BaseMigrationExecutor, "flush_buffer") as base_flush:
        executor.flush_buffer()
    assert registry.mock_calls == [mock.call.compile_buffered_classes()]
    base_flush.assert_called_once_with()


@pytest.mark.parametrize("properties", [None, {}])
def test_flush_of_the_base_object_class_without_properties(properties):
    registry = mock.Mock()
    executor = Spying(registry, [])
    schema = ObjectSchema(title="Object", properties=properties)
    executor.create_class(None, "Object", schema, SchemaTypes.TYPE)
    executor.flush_buffer()
    assert executor.calls == [("table", schema, "")]
    assert [c[0] for c in registry.mock_calls] == ["register_model", "compile_buffered_classes"]


def test_flush_of_the_base_object_class_keys_its_properties_by_name(executor, schemas):
    schema = ObjectSchema(title="Object", properties={
        "title": PropertyData(type="string", field_name="old", field_id="x1"),
        "size": PropertyData(type="integer"),
    })
    executor.create_class(schemas, "Object", schema, SchemaTypes.TYPE)
    executor.flush_buffer()
    # Changed on the buffered schema itself.
    assert [(p.field_name, p.field_id) for p in schema.properties.values()] == [("title", "title"), ("size", "size")]
    table = TableSchemasManager().get_table("Object", "")
    assert [(c.name, c.field_id) for c in table.columns] == [("title", "title"), ("size", "size")]
    assert stored(schemas.get_model("Object"), title="Object") == []
    assert schemas.get_model_versions("Object") == []


def test_flush_through_the_model_layer(executor, schemas):
    executor.create_class(schemas, "Book", book_schema(), SchemaTypes.USER)
    executor.create_class(schemas, "Book", book_schema(), SchemaTypes.USER)  # compared with the first save
    executor.flush_buffer()
    records = stored(schemas.get_model("ClassObject"), _address__object_id="Book")
    assert len(records) == 1
    version = records[0].get_metadata().address.object_version
    assert schemas.get_model_versions("Book") == [version]
    assert TableSchemasManager().get_table("Book", version) is not None
    meta = stored(schemas.get_model("ClassObjectMeta"), _address__object_id="Book")
    assert len(meta) == 1 and meta[0].get_metadata().class_meta_schema_reference.ref.object_version == version

    changed = book_schema(name={"type": "string"}, pages={"type": "integer"}, isbn={"type": "string"})
    executor.update_class(schemas, "Book", changed, SchemaTypes.USER)
    executor.flush_buffer()
    record = stored(schemas.get_model("ClassObject"), _address__object_id="Book")[0]
    new_version = record.get_metadata().address.object_version
    assert record.get_metadata().prior_version == version
    assert schemas.get_model_versions("Book") == [version, new_version]
    assert [c.name for c in TableSchemasManager().get_table("Book", new_version).columns] == ["name", "pages", "isbn"]


@pytest.mark.parametrize(
    "entry, message",
    [
        (("Book", None), "need more than 2 values to unpack"),
        (("Book",), "need more than 1 value to unpack"),
        (("Book", None, None, None), "too many values to unpack (expected 3)"),
    ],
)
def test_flush_stops_on_an_entry_that_does_not_unpack(executor, entry, message):
    registry = executor.schemas = mock.Mock()
    executor._buffer.append(entry)
    with pytest.raises(ValueError) as error:
        executor.flush_buffer()
    assert str(error.value) == message
    assert registry.mock_calls == [] and executor._buffer == [entry]


def test_second_pass_reads_the_buffer_anew():
    registry = mock.Mock()
    executor = Spying(registry, [ClassSaveResult(action=Action.NO_ACTION, instance=record_of_class("Object"))])
    registry.compile_buffered_classes.side_effect = lambda: setattr(
        executor, "_buffer", [("Late", ObjectSchema(title="Late"), SchemaTypes.USER)])
    executor.update_class(None, "Book", book_schema(), SchemaTypes.USER)
    executor.flush_buffer()
    assert [c[2] for c in executor.calls] == ["Late"]


def test_an_error_mid_flush_stops_before_the_base_flush_step():
    registry = mock.Mock()
    first = ClassSaveResult(action=Action.CREATED, instance=record_of_class("Object"))
    executor = Spying(registry, [first])
    registry.register_model_version.side_effect = [None, RuntimeError("version store down")]
    for title in ("A", "B"):
        executor.update_class(None, title, ObjectSchema(title=title), SchemaTypes.USER)
    executor.results.append(ClassSaveResult(action=Action.CREATED, instance=record_of_class("Object")))
    with pytest.raises(RuntimeError, match="version store down"):
        executor.flush_buffer()
    assert [c[2] for c in executor.calls] == ["A", "B"]
    assert len(executor._buffer) == 2  # the base's flush step never ran


def test_overrides_and_instance_attributes_are_looked_up_at_use(executor, schemas):
    seen = []
    executor._resolve_base_class_name = lambda name, meta_class: seen.append((name, meta_class)) or "ClassObject"
    executor._save_class = lambda **kw: seen.append(sorted(kw)) or ClassSaveResult(
        action=Action.NO_ACTION, instance=record_of_class("Object"))
    executor.update_class(schemas, "Book", book_schema(), SchemaTypes.USER)
    executor.flush_buffer()
    assert seen == [("Book", "ClassObject"), ["base_class", "object_schema", "schema_type"]]


# ------------------------------------------------------------------ _save_class


class Query:
    def __init__(self, result, log):
        self.result, self.log = result, log

    def filter(self, **lookups):
        self.log.append(("filter", list(lookups.items())))
        return self

    def first(self):
        self.log.append("first")
        return self

    def execute(self):
        self.log.append("execute")
        return self.result


def fake_model(stored_dump, schema_dump):
    """A model class whose latest stored record dumps `stored_dump` and whose transient
    instances dump `schema_dump`."""
    log = []

    class Stored:
        def model_dump(self):
            return stored_dump

        def save(self, **kw):
            log.append(("save", kw))

    record = Stored()

    class Model:
        objects = Query(record if stored_dump is not None else None, log)

        def __init__(self, **kw):
            log.append(("build", kw))

        def model_dump(self):
            return schema_dump

    return Model, record, log


class Text:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.mark.parametrize(
    "stored_dump, schema_dump, action",
    [
        ({"a": {"x": 1, "y": [{"p": 1, "q": 2}]}, "b": 2}, {"b": 2, "a": {"y": [{"q": 2, "p": 1}], "x": 1}},
         Action.NO_ACTION),
        ({"a": 1}, {"a": 1.0}, Action.UPDATED),
        ({"a": True}, {"a": 1}, Action.UPDATED),
        ({"a": (1, [2, 3])}, {"a": [1, (2, 3)]}, Action.NO_ACTION),
        ({"a": Decimal("1.5")}, {"a": "1.5"}, Action.NO_ACTION),  # compared by text form
        ({"a": Text("x")}, {"a": Text("x")}, Action.NO_ACTION),
        ({"a": Text("x")}, {"a": Text("y")}, Action.UPDATED),
        ({"a": "é"}, {"a": "\\u00e9"}, Action.UPDATED),
        ({"a": None}, {}, Action.UPDATED),
    ],
)
def test_save_class_compares_canonical_texts(executor, stored_dump, schema_dump, action):
    model, record, log = fake_model(stored_dump, schema_dump)
    result = executor._save_class(model, ObjectSchema(title="Book"), SchemaTypes.USER)
    assert type(result) is ClassSaveResult and result.action is action and result.instance is record
    assert (("save", {}) in log) == (action is Action.UPDATED)


def test_save_class_unsortable_keys_fail_with_the_writers_error(executor):
    model, record, log = fake_model({1: "a", "b": 2}, {1: "a", "b": 2})
    with pytest.raises(TypeError):
        executor._save_class(model, ObjectSchema(title="Book"), SchemaTypes.USER)
    assert not any(step[0] == "save" for step in log if isinstance(step, tuple))


def test_save_class_lookup_and_update_path(executor):
    class Record:
        name, kept = "old", "mine"

        @property
        def broken(self):
            raise RuntimeError("any failure counts as absent")

        def model_dump(self):
            return {"name": "old"}

        def save(self, **kw):
            log.append(("save", kw))

    record = Record()
    log = []

    class Model:
        objects = Query(record, log)

        def __init__(self, **kw):
            log.append(("build", kw))

        def model_dump(self):
            return {"name": "new", "broken": 1, "missing": 2, "kept": "mine"}

    schema = ObjectSchema(title="Book", description="d")
    result = executor._save_class(object_schema=schema, base_class=Model, schema_type=SchemaTypes.CORE)
    assert result.action is Action.UPDATED and result.instance is record
    assert log == [
        ("filter", [("_address__object_id", "Book"), ("_address__object_version", Versions.LATEST)]),
        "first", "execute", ("build", schema.model_dump()), ("save", {})]
    assert (record.name, record.kept) == ("new", "mine")
    assert not hasattr(record, "missing")


def test_save_class_through_the_model_layer(executor, schemas):
    model = schemas.get_model("ClassObject")
    schema = book_schema()
    created = executor._save_class(model, schema, SchemaTypes.CONTRIB)
    assert created.action is Action.CREATED
    metadata = created.instance.get_metadata()
    assert (metadata.address.object_id, metadata.class_schema_type) == ("Book", SchemaTypes.CONTRIB)
    assert stored(model, _address__object_id="Book")[0].title == "Book"

    unchanged = executor._save_class(model, book_schema(), SchemaTypes.USER)
    assert unchanged.action is Action.NO_ACTION
    assert unchanged.instance.get_metadata().address.object_version == metadata.address.object_version

    updated = executor._save_class(model, book_schema(name={"type": "string"}), SchemaTypes.USER)
    assert updated.action is Action.UPDATED
    new_metadata = updated.instance.get_metadata()
    assert new_metadata.prior_version == metadata.address.object_version
    assert new_metadata.class_schema_type == SchemaTypes.CONTRIB  # never changed after creation
    assert list(stored(model, _address__object_id="Book")[0].properties) == ["name"]


def test_save_class_create_refuses_a_dump_holding_the_object_id(executor, schemas):
    model = schemas.get_model("ClassObject")
    schema = ObjectSchema(title="Book", _object_id="x")
    with pytest.raises(TypeError) as error:
        executor._save_class(model, schema, SchemaTypes.USER)
    assert str(error.value) == (
        f"{model.__module__}.{model.__qualname__}() got multiple values for keyword argument '_object_id'")
    assert stored(model, _address__object_id="Book") == []


def test_save_class_create_with_a_dump_that_is_no_mapping(executor):
    model, record, log = fake_model(None, None)
    schema = mock.Mock()
    schema.model_dump.return_value = None
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
        executor._save_class(model, schema, SchemaTypes.USER)


# ------------------------------------------------------------------ _create_table


@pytest.mark.parametrize("version", ["", Versions.LATEST, "v7"])
def test_create_table_stamps_the_class_version(executor, version):
    assert executor._create_table(book_schema(), version) is None
    table = TableSchemasManager().get_table("Book", version)
    assert table.address.class_version == version and [c.name for c in table.columns] == ["name", "pages"]


def test_create_table_uses_the_executors_registry(executor):
    executor._table_schemas_manager = mock.Mock()
    executor._create_table(book_schema(), "v1")
    (registered,) = executor._table_schemas_manager.register_table.call_args.args
    assert registered.address.class_version == "v1"


# ------------------------------------------------------------------ _process_object_schema


def fields(*specs):
    return [FieldDescriptor(field_id=i, field_name=n, field_type=t, is_deleted=d) for i, n, t, d in specs]


class Fields(DefaultMigrationExecutor):
    def __init__(self, schemas, field_list):
        super().__init__(schemas)
        self.field_list, self.asked = field_list, []

    def generate_full_object_schema(self, class_name, object_schema, buffer):
        self.asked.append((class_name, object_schema, buffer))
        return self.field_list


@pytest.mark.parametrize(
    "properties, field_list, expected",
    [
        # no properties: placeholders in list order
        (None, [("f1", "a", "string", False), ("f2", "b", "integer", False)],
         [("f1", "a", "a", "string", False), ("f2", "b", "b", "integer", False)]),
        # taken over and re-keyed; a property no field names is dropped
        ({"a": {"type": "string", "title": "A"}, "gone": {"type": "string"}}, [("f1", "a", "x", False)],
         [("f1", "A", "a", "string", False)]),
        # a deleted field never takes over the schema's property of its name
        ({"a": {"type": "string", "title": "A"}}, [("f1", "a", "integer", True)],
         [("f1", "a", "a", "integer", True)]),
        # a later field of an id already stored replaces the entry in place
        ({"b": {"type": "string", "title": "B"}},
         [("f1", "a", "string", False), ("f2", "c", None, False), ("f1", "b", "string", False)],
         [("f1", "B", "b", "string", False), ("f2", "c", "c", None, False)]),
        ({"a": {"type": "string"}}, [], []),
    ],
)
def test_process_object_schema(schemas, properties, field_list, expected):
    schema = ObjectSchema(
        title="Book", properties=None if properties is None else {k: PropertyData(**v) for k, v in properties.items()})
    before = schema.model_dump()
    executor = Fields(schemas, fields(*field_list))
    buffer = [("Book", schema, SchemaTypes.USER)]
    result = executor._process_object_schema(schema, "Book", buffer)
    assert executor.asked == [("Book", schema, buffer)]
    assert schema.model_dump() == before and result is not schema
    assert type(result.properties) is dict
    assert [(k, p.title, p.field_name, p.type, p.is_deleted) for k, p in result.properties.items()] == expected
    for key, prop in result.properties.items():
        assert prop.field_id == key
        if schema.properties:
            assert all(prop is not original for original in schema.properties.values())


def test_process_object_schema_placeholder_keywords(schemas, monkeypatch):
    built = []
    monkeypatch.setattr(runner_module, "PropertyData", lambda **kw: built.append(list(kw.items())) or kw)
    executor = Fields(schemas, fields(("f1", "a", "string", True)))
    executor._process_object_schema(ObjectSchema(title="Book"), "Book", [])
    assert built == [[("title", "a"), ("is_deleted", True), ("field_name", "a"), ("field_id", "f1"),
                      ("type", "string"), ("default", None), ("items", None), ("options", None),
                      ("read_only", False)]]


def test_process_object_schema_with_the_base_field_list(executor):
    old = book_schema(name={"type": "string", "field_id": "f1"}, pages={"type": "integer", "field_id": "f2"})
    new = book_schema(title={"type": "string", "field_id": "f1"}, isbn={"type": "string"})
    result = executor._process_object_schema(new, "Book", [("Book", old, SchemaTypes.USER)])
    assert [(k, p.field_name, p.is_deleted) for k, p in result.properties.items()] == [
        ("f1", "title", False), ("f2", "pages", True), ("isbn", "isbn", False)]


# ------------------------------------------------------------------ historical data


@pytest.fixture
def library(schemas):
    """Book compiled at class version "v1" with three current objects, one deleted object, one
    superseded version and one object with an extra field; then its schema changed."""
    schema = book_schema(
        name={"type": "string"}, pages={"type": "integer"}, price={"type": "number"}, tag={"type": "string"})
    schemas.register_model(class_name="Book", object_schema=schema, schema_type=SchemaTypes.USER)
    schemas.compile_buffered_classes()
    schemas.register_model_version(class_name="Book", class_version="v1")
    Book = schemas.get_model("Book")
    Book(name="Dune", pages=412, price=9, tag="sf", _object_id="dune").save()
    old = Book(name="Emma", pages=300, _object_id="emma")
    old.save()
    old.pages = 301
    old.save()  # the first version is superseded
    gone = Book(name="Gone", _object_id="gone")
    gone.save()
    gone.delete()
    Book(name="Odd", pages=5, legacy="kept", tag="t", _object_id="odd").save()
    # pages becomes text (an int no longer validates), price an integer ("9" would convert)
    changed = book_schema(
        name={"type": "string"}, pages={"type": "string"}, price={"type": "integer"}, legacy={"type": "string"})
    changed.required = ["name"]
    schemas.register_model(class_name="Book", object_schema=changed, schema_type=SchemaTypes.USER)
    schemas.compile_buffered_classes()
    return schemas.get_model("Book")


def test_migrate_historical_data_end_to_end(executor, schemas, library):
    before = {r.object_id: r.object_version for r in stored(library, _address__class_version="v1")}
    with mock.patch.object(type(library.objects), "bulk_update", autospec=True,
                           side_effect=type(library.objects).bulk_update) as bulk:
        assert executor._migrate_historical_data(schemas, "Book", "v1", "v2") is None
    bulk.assert_called_once()
    (written,) = bulk.call_args.args[1:]
    assert [r.object_id for r in written] == ["dune", "emma", "odd"]  # oldest update first
    migrated = {r.object_id: r for r in library.objects.using(LAKEHOUSE_DB_ALIAS).filter(
        _address__class_version="v2").execute()}
    assert set(migrated) == {"dune", "emma", "odd"}
    for object_id, record in migrated.items():
        metadata = record.get_metadata()
        assert metadata.address.object_version == before[object_id]
        assert metadata.class_schema_reference.ref.object_version == "v2"
    assert migrated["dune"].model_dump() == {"name": "Dune", "pages": None, "price": 9, "legacy": None}
    assert migrated["emma"].pages is None and migrated["emma"].name == "Emma"
    # "legacy" was an extra field of the stored object and is a field now: it is not carried twice;
    # "tag" is no field any more and the stored dump held it, so it is dropped.
    assert migrated["odd"].legacy == "kept"
    assert "tag" not in migrated["odd"].model_dump() and not migrated["odd"].__pydantic_extra__


def test_migrate_historical_data_query_and_nothing_to_write(executor):
    registry = mock.Mock()
    model = registry.get_model.return_value
    model.objects.using.return_value.filter.return_value.order_by.return_value.execute.return_value = []
    executor._migrate_historical_data(registry, "Book", "v1", "v2")
    assert model.objects.mock_calls == [
        mock.call.using(LAKEHOUSE_DB_ALIAS),
        mock.call.using().filter(_address__class_version="v1", _address__object_version=Versions.LATEST,
                                 _metadata__is_deleted=False),
        mock.call.using().filter().order_by("_metadata__updated_at"),
        mock.call.using().filter().order_by().execute(),
    ]
    assert list(model.objects.mock_calls[1].kwargs) == [
        "_address__class_version", "_address__object_version", "_metadata__is_deleted"]


def test_migrate_historical_data_extra_fields_and_data_order(executor):
    """The object data: cleaned dump, object id, object version, then extra fields that the
    dump lacks, in their order."""
    built = []

    class Model:
        model_fields = {}

        def __init__(self, **data):
            built.append(list(data.items()))
            self.object_id = "x"
            self.metadata = types.SimpleNamespace(
                address=types.SimpleNamespace(), class_schema_reference=types.SimpleNamespace(ref=types.SimpleNamespace()))

        def get_metadata(self):
            return self.metadata

    stored_object = types.SimpleNamespace(
        model_dump=lambda: {"a": 1, "b": 2},
        get_metadata=lambda: types.SimpleNamespace(address=types.SimpleNamespace(object_id="id", object_version="ov")),
        __pydantic_extra__={"z": 26, "b": 0, "y": 25},
    )
    registry = mock.Mock()
    registry.get_model.return_value = Model
    Model.objects = mock.Mock()
    Model.objects.using.return_value.filter.return_value.order_by.return_value.execute.return_value = [stored_object]
    executor._clean_data = lambda model_class, data: {"b": data["b"]}
    executor._migrate_historical_data(registry, "Book", "v1", "v2")
    assert built == [[("b", 2), ("_object_id", "id"), ("_object_version", "ov"), ("z", 26), ("y", 25)]]
    (written,) = Model.objects.bulk_update.call_args.args
    assert written[0].metadata.address.class_version == "v2"
    assert written[0].metadata.class_schema_reference.ref.object_version == "v2"


def test_migrating_class_records_descends_into_each_class(monkeypatch, schemas):
    calls = []

    class Recording(DefaultMigrationExecutor):
        def _migrate_historical_data(self, schemas, class_name, prior_version, new_version):
            calls.append(("migrate", class_name, prior_version, new_version))
            super()._migrate_historical_data(schemas, class_name, prior_version, new_version)

    executor = Recording(schemas)
    class_objects = schemas.get_model("ClassObject")
    schemas.register_model_version(class_name="ClassObject", class_version="p")
    for title in ("Book", "Pet"):
        class_objects(title=title, meta_class="ClassObject", _object_id=title).save()
    for title in ("Book", "Pet"):
        schemas.register_model(class_name=title, object_schema=book_schema(), schema_type=SchemaTypes.USER)
    schemas.compile_buffered_classes()
    for title in ("Book", "Pet"):
        schemas.register_model_version(class_name=title, class_version="p")
    schemas.get_model("Book")(name="Dune", _object_id="dune").save()

    save = class_objects.save

    def spy_save(self, **kw):
        calls.append(("save", self.object_id, kw))
        save(self, **kw)

    monkeypatch.setattr(class_objects, "save", spy_save)
    executor._migrate_historical_data(schemas, "ClassObject", "p", "n")
    assert calls == [
        ("migrate", "ClassObject", "p", "n"),
        ("migrate", "Book", "p", "n"), ("save", "Book", {"skip_hooks": True}),
        ("migrate", "Pet", "p", "n"), ("save", "Pet", {"skip_hooks": True}),
    ]
    lakehouse = class_objects.objects.using(LAKEHOUSE_DB_ALIAS)
    assert sorted(r.object_id for r in lakehouse.filter(_address__class_version="n").execute()) == ["Book", "Pet"]
    books = schemas.get_model("Book").objects.using(LAKEHOUSE_DB_ALIAS).filter(_address__class_version="n")
    assert [r.name for r in books.execute()] == ["Dune"]


def test_descent_stops_on_a_record_whose_object_id_is_no_text(executor):
    record = types.SimpleNamespace(
        model_dump=dict, __pydantic_extra__=None,
        get_metadata=lambda: types.SimpleNamespace(address=types.SimpleNamespace(object_id=None, object_version=None)))

    class Model:
        model_fields = {}
        objects = mock.Mock()

        def __init__(self, **kw):
            self.object_id = None

        def get_metadata(self):
            return types.SimpleNamespace(address=types.SimpleNamespace(),
                                         class_schema_reference=types.SimpleNamespace(ref=types.SimpleNamespace()))

    Model.objects.using.return_value.filter.return_value.order_by.return_value.execute.return_value = [record]
    registry = mock.Mock()
    registry.get_model.return_value = Model
    with pytest.raises(TypeError, match="Argument 'class_name' has incorrect type \\(expected str, got NoneType\\)"):
        executor._migrate_historical_data(registry, "Object", "p", "n")


def test_clean_data(executor, library):
    stored_value = "12"
    data = {"legacy": stored_value, "pages": 3, "price": 2.5, "name": "N", "unknown": 1}
    cleaned = executor._clean_data(library, data)
    # model field order; pages (int for text) and price (2.5 for int) dropped; unknown dropped
    assert list(cleaned.items()) == [("name", "N"), ("legacy", "12")]
    assert cleaned["legacy"] is stored_value
    # valid only by conversion: kept as stored
    converted = executor._clean_data(library, {"name": "N", "price": "9"})
    assert list(converted.items()) == [("name", "N"), ("pages", None), ("price", "9"), ("legacy", None)]
    # a field missing from the data is validated as none: kept as none where none is accepted
    assert executor._clean_data(library, {}) == {"pages": None, "price": None, "legacy": None}


def test_clean_data_builds_a_validator_per_field_and_lets_other_errors_through(executor, library, monkeypatch):
    adapters = []
    real = runner_module.TypeAdapter

    class Counting:
        def __init__(self, annotation):
            adapters.append(annotation)
            self.adapter = real(annotation)

        def validate_python(self, value):
            if value == "boom":
                raise LookupError("validator broke")
            return self.adapter.validate_python(value)

    monkeypatch.setattr(runner_module, "TypeAdapter", Counting)
    executor._clean_data(library, {"name": "a"})
    executor._clean_data(library, {"name": "a"})
    assert len(adapters) == 2 * len(library.model_fields)
    with pytest.raises(LookupError):
        executor._clean_data(library, {"name": "boom"})


# ------------------------------------------------------------------ register_schemas


def test_register_schemas_from_stored_records(schemas):
    executor = DefaultMigrationExecutor(schemas)
    cache = executor._table_schemas_manager = mock.Mock(wraps=TableSchemasManager())
    prepared = []
    process = executor._process_object_schema

    def spy(object_schema, class_name, buffer):
        prepared.append((class_name, [entry[0] for entry in buffer], object_schema.description))
        return process(object_schema, class_name, buffer)

    objects = schemas.get_model("Object")
    for number, title in enumerate(("ClassObject", "Other", "ClassObjectMeta", "ClassObject")):
        objects(title=title, properties={"title": {"type": "string"}}, _object_id=f"core{number}").save()
    executor.create_class(schemas, "Book", book_schema(), SchemaTypes.USER)
    executor.flush_buffer()
    book_version = stored(schemas.get_model("ClassObject"), _address__object_id="Book")[0].object_version
    class_meta = schemas.get_model("ClassObjectMeta")
    meta = stored(class_meta, _address__object_id="Book")[0]
    meta.description = "from the meta record"
    meta.save()
    duplicate = class_meta(title="Duplicate", _object_id="Duplicate")
    duplicate.get_metadata().class_meta_schema_reference = meta.get_metadata().class_meta_schema_reference
    duplicate.save(skip_hooks=True)  # a reference already used: skipped
    class_meta(title="Orphan", _object_id="Orphan").save(skip_hooks=True)  # no reference: skipped
    ClassVersionManager.invalidate()

    executor._process_object_schema = spy
    executor.register_schemas()
    keys = [c.args[0] for c in cache.set_schemas_cache.call_args_list]
    assert keys == ["classobject", "classobjectmeta", "classobject", "book"]
    assert [p[0] for p in prepared] == ["ClassObject", "ClassObjectMeta", "ClassObject", "Book"]
    # the working buffer grows: each schema sees the earlier ones and itself
    assert prepared[-1][1] == ["ClassObject", "ClassObjectMeta", "ClassObject", "Book"]
    # the class record's value wins over the meta record's where both hold a key
    assert prepared[-1][2] is None
    table = TableSchemasManager().get_schemas_cache("book")
    assert (table.address.class_name, table.address.class_version) == ("Book", book_version)
    object_versions = [r.object_version for r in objects.objects.using(LAKEHOUSE_DB_ALIAS).filter(
        title="ClassObject").order_by("_metadata__updated_at").execute()]
    assert TableSchemasManager().get_schemas_cache("classobject").address.class_version == object_versions[-1]


def test_register_schemas_queries(executor):
    registry = executor.schemas = mock.Mock()
    model = registry.get_model.return_value
    model.objects.using.return_value.filter.return_value.order_by.return_value.execute.return_value = []
    model.objects.using.return_value.order_by.return_value.execute.return_value = []
    executor.register_schemas()
    assert registry.get_model.call_args_list == [mock.call("Object"), mock.call("ClassObjectMeta")]
    assert [c for c in model.objects.mock_calls if not c[0].endswith("__iter__")] == [
        mock.call.using(LAKEHOUSE_DB_ALIAS),
        mock.call.using().filter(title__in=["ClassObject", "ClassObjectMeta"]),
        mock.call.using().filter().order_by("_metadata__updated_at"),
        mock.call.using().filter().order_by().execute(),
        mock.call.using(LAKEHOUSE_DB_ALIAS),
        mock.call.using().order_by("_metadata__updated_at"),
        mock.call.using().order_by().execute(),
    ]


def test_register_schemas_with_nothing_stored_caches_nothing(executor):
    executor._table_schemas_manager = mock.Mock()
    executor.register_schemas()
    assert executor._table_schemas_manager.mock_calls == []


def test_register_schemas_refuses_an_unhashable_reference(executor):
    registry = executor.schemas = mock.Mock()
    meta = mock.Mock()
    meta.get_metadata.return_value.class_meta_schema_reference = []
    objects = registry.get_model.return_value.objects
    objects.using.return_value.filter.return_value.order_by.return_value.execute.return_value = []
    objects.using.return_value.order_by.return_value.execute.return_value = [meta]
    with pytest.raises(TypeError, match="unhashable"):
        executor.register_schemas()


# ------------------------------------------------------------------ hostile callers and leaks


def test_a_buffer_entry_that_mutates_the_buffer(executor):
    registry = executor.schemas = mock.Mock()

    class Shrinking(tuple):
        def __iter__(self):
            executor._buffer.clear()
            return super().__iter__()

    executor._buffer.append(Shrinking(("Object", ObjectSchema(title="Object"), SchemaTypes.TYPE)))
    executor._create_table = lambda *a, **kw: None
    executor.flush_buffer()
    assert registry.register_model.call_count == 1


def test_flush_does_not_leak(assert_no_leak):
    call, watched = flushing(Action.UPDATED)(None)
    assert_no_leak(call, *watched, repeat=3000)


def test_clean_and_process_do_not_leak(executor, library, assert_no_leak):
    data = {"name": "N", "pages": 3, "price": 2.5, "legacy": "x"}
    schema = book_schema()
    buffer = [("Book", schema, SchemaTypes.USER)]
    assert_no_leak(lambda: executor._clean_data(library, data), data, library, repeat=500)
    assert_no_leak(lambda: executor._process_object_schema(schema, "Book", buffer), schema, buffer, repeat=500)


def test_refusals_do_not_leak(executor, assert_no_leak):
    bad = object()

    def refused():
        for call in (lambda: executor.create_class(None, bad, None, None),
                     lambda: executor._clean_data(None, bad),
                     lambda: executor._save_class(bad)):
            try:
                call()
            except TypeError:
                pass

    assert_no_leak(refused, bad, executor)


def test_module_names_and_their_members_are_read_at_each_use(executor, monkeypatch):
    """The lookups of Versions.LATEST follow a replaced module name, a changed class attribute
    and a metaclass that answers anew each time."""
    model, record, log = fake_model({"a": 1}, {"a": 1})
    schema = ObjectSchema(title="Book")

    def latest():
        log.clear()
        executor._save_class(model, schema, SchemaTypes.USER)
        return log[0][1][1][1]

    class Plain:
        LATEST = "first"

    monkeypatch.setattr(runner_module, "Versions", Plain)
    assert latest() == "first" and latest() == "first"
    Plain.LATEST = "second"
    assert latest() == "second"

    class Inherited(Plain):
        pass

    monkeypatch.setattr(runner_module, "Versions", Inherited)
    assert latest() == "second"
    Plain.LATEST = "from the base"
    assert latest() == "from the base"

    counter = iter(range(100))

    class Counting(type):
        def __getattr__(cls, name):
            return f"asked {next(counter)}"

    monkeypatch.setattr(runner_module, "Versions", Counting("Dynamic", (), {}))
    assert [latest(), latest()] == ["asked 0", "asked 1"]

    class Meta(type):
        LATEST = property(lambda cls: "from the metaclass")

    monkeypatch.setattr(runner_module, "Versions", Meta("Shadowed", (), {"LATEST": "hidden"}))
    assert [latest(), latest()] == ["from the metaclass"] * 2
    monkeypatch.setattr(runner_module, "Versions", types.SimpleNamespace(LATEST="instance"))
    assert latest() == "instance"


# ------------------------------------------------------------------ leak pass scenarios

RUNNER = "velmor.migration.executors.migration_runner:DefaultMigrationExecutor"


@leak_case(f"{RUNNER}.__init__")
def _(folder):
    registry = QuietRegistry()
    return lambda: DefaultMigrationExecutor(registry), (registry,)


for leak_operation, leak_name, leak_type, leak_what in [
    ("create_class", "Text", SchemaTypes.TYPE, "the type-class shortcut"),
    ("create_class", "Book", SchemaTypes.USER, "main path"),
    ("update_class", "Book", SchemaTypes.USER, "main path"),
]:
    leak_case(f"{RUNNER}.{leak_operation}", leak_what)(
        buffering(DefaultMigrationExecutor, leak_operation, leak_name, book_schema(), leak_type))


@leak_case(f"{RUNNER}.delete_class")
def _(folder):
    model = quiet_model("ClassObject", None)
    model.objects.result = model(title="Book")
    registry = QuietRegistry({"ClassObject": model})
    executor = DefaultMigrationExecutor(QuietRegistry())
    return lambda: executor.delete_class(registry, "Book", SchemaTypes.USER), (registry, executor)


def flushing(action, fail=False):
    def make(folder):
        record = record_of_class("ClassObject")
        result = ClassSaveResult(action=action, instance=record)

        class Quiet(DefaultMigrationExecutor):
            def _save_class(self, base_class, object_schema, schema_type):
                return result

            def _process_object_schema(self, object_schema, class_name, buffer):
                return object_schema

            def _create_table(self, object_schema, class_version):
                if fail:
                    raise LookupError("table registry down")

            def _migrate_historical_data(self, schemas, class_name, prior_version, new_version):
                pass

        executor = Quiet(QuietRegistry())
        schemas = [book_schema(), ObjectSchema(title="Object", properties={"a": PropertyData()})]

        def call():
            executor.update_class(None, "Book", schemas[0], SchemaTypes.USER)
            executor.create_class(None, "Object", schemas[1], SchemaTypes.TYPE)
            try:
                executor.flush_buffer()
            finally:
                executor._buffer.clear()
                executor._non_flushable_buffer.clear()

        return call, (record, result, *schemas)

    return make


leak_case(f"{RUNNER}.flush_buffer")(flushing(Action.UPDATED))
leak_case(f"{RUNNER}.flush_buffer", "nothing changed")(flushing(Action.NO_ACTION))
leak_case(f"{RUNNER}.flush_buffer", "an outside error mid-flush", expect=(LookupError,))(
    flushing(Action.CREATED, fail=True))


def saving(stored_dump, schema_dump):
    def make(folder):
        class Stored:
            title = "Book"

            def model_dump(self):
                return dict(stored_dump)

            def save(self):
                pass

        stored = Stored() if stored_dump is not None else None

        class Model(QuietRecord):
            objects = QuietQuery(stored)

            def model_dump(self):
                return dict(schema_dump)

        executor = DefaultMigrationExecutor(QuietRegistry())
        schema = ObjectSchema(title="Book")
        return lambda: executor._save_class(Model, schema, SchemaTypes.USER), (Model, schema, executor)

    return make


leak_case(f"{RUNNER}._save_class", "unchanged")(saving({"title": "Book", "a": [1]}, {"a": [1], "title": "Book"}))
leak_case(f"{RUNNER}._save_class", "updated")(saving({"title": "Old"}, {"title": "Book", "missing": 1}))
leak_case(f"{RUNNER}._save_class")(saving(None, {}))


@leak_case(f"{RUNNER}._create_table")
def _(folder):
    executor = DefaultMigrationExecutor(QuietRegistry())
    schema = book_schema()
    return lambda: executor._create_table(schema, "leak"), (schema, executor)


def migrating(class_name):
    def make(folder):
        leaf = quiet_model("Leaf", [])
        stored = [QuietRecord(a=1, b="no int", _object_id="Leaf"), QuietRecord(a=None, _object_id="Leaf")]
        model = quiet_model(class_name, stored)
        registry = QuietRegistry({class_name: model, "Leaf": leaf})
        executor = DefaultMigrationExecutor(registry)
        return lambda: executor._migrate_historical_data(registry, class_name, "v0", "v1"), (registry, *stored)

    return make


leak_case(f"{RUNNER}._migrate_historical_data")(migrating("Book"))
leak_case(f"{RUNNER}._migrate_historical_data", "class records: the descent")(migrating("ClassObject"))


@leak_case(f"{RUNNER}._clean_data")
def _(folder):
    model = quiet_model("Book", [], fields=("a", "b", "c"))
    data = {"a": 1, "b": "not an int", "d": 4}
    executor = DefaultMigrationExecutor(QuietRegistry())
    return lambda: executor._clean_data(model, data), (model, data)


@leak_case(f"{RUNNER}._process_object_schema")
def _(folder):
    executor = DefaultMigrationExecutor(QuietRegistry())
    old = book_schema(name={"type": "string", "field_id": "f1"}, gone={"type": "string", "field_id": "f2"})
    new = book_schema(name={"type": "string", "field_id": "f1"}, pages={"type": "integer"})
    buffer = [("Book", old, SchemaTypes.USER)]
    return lambda: executor._process_object_schema(new, "Book", buffer), (old, new, buffer)


@leak_case(f"{RUNNER}.register_schemas")
def _(folder):
    from velmor_utils.models.data_models.reference import Reference, ReferenceData

    reference = Reference(ref=ReferenceData(resource="r", class_name="ClassObject", object_id="Book"))
    core = QuietRecord(title="ClassObject", properties={"title": {"type": "string"}})
    meta = QuietRecord(title="Book")
    meta.metadata.class_meta_schema_reference = reference
    models = {"Object": quiet_model("Object", [core]), "ClassObjectMeta": quiet_model("ClassObjectMeta", [meta, meta])}
    executor = DefaultMigrationExecutor(QuietRegistry(models))
    loaded = QuietRecord(title="Book", properties={"name": {"type": "string"}})

    class Loader:
        def __init__(self, reference):
            pass

        def load_reference(self, using):
            return loaded

    def call():
        real = runner_module.ReferenceLoader
        runner_module.ReferenceLoader = Loader
        try:
            executor.register_schemas()
        finally:
            runner_module.ReferenceLoader = real

    return call, (reference, core, meta, loaded)
