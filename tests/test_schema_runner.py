import inspect
from unittest import mock

import pytest

import velmor.migration.executors.schema_runner as runner_module
from executor_fakes import QuietRecord, QuietRegistry, buffering, quiet_model
from leak_cases import leak_case
from velmor.migration.base_migration_schemas import BaseMigrationSchemas
from velmor.migration.executors.base import BaseMigrationExecutor
from velmor.migration.executors.schema_runner import StateMigrationExecutor
from velmor_models.enums import BaseClasses
from velmor_models.querysets.executor import LAKEHOUSE_DB_ALIAS
from velmor_models.schemas.data_models.schema import ObjectSchema, PropertyData
from velmor_utils.models.enums import SchemaTypes, Versions

pytestmark = pytest.mark.usefixtures("clean_framework_state")


def schema(title, meta_class="ClassObject"):
    return ObjectSchema(title=title, meta_class=meta_class, properties={"name": PropertyData(type="string")})


@pytest.fixture
def registry():
    """The real registry, every call recorded."""
    return mock.Mock(wraps=BaseMigrationSchemas())


def store_versions(registry, class_name, count):
    """`count` stored versions of the class record of `class_name`; their object versions in
    write order."""
    class_objects = registry.get_model(BaseClasses.CLASS_OBJECT.value)
    record = class_objects(title=class_name, _object_id=class_name)
    versions = []
    for number in range(count):
        record.description = f"version {number}"
        record.save()
        versions.append(record.get_metadata().address.object_version)
    registry.reset_mock()
    return versions


def calls(registry, *names):
    return [(c[0], *c.args, *c.kwargs.items()) for c in registry.mock_calls if c[0] in names]


def test_class_and_module_shape():
    cls = StateMigrationExecutor
    assert cls.__bases__ == (BaseMigrationExecutor,) and cls.__doc__ is None
    assert [n for n, v in vars(cls).items() if callable(v)] == [
        "__init__", "create_class", "update_class", "delete_class", "flush_buffer"]
    assert str(inspect.signature(cls.__init__)) == (
        "(self, schemas: 'BaseMigrationSchemas', *, do_fetch_latest_version: 'bool' = True) -> 'None'")
    assert cls.__init__.__kwdefaults__ == {"do_fetch_latest_version": True}
    assert [n for n in vars(runner_module) if not n.startswith("__")] == [
        "BaseClasses", "LAKEHOUSE_DB_ALIAS", "ObjectSchema", "SchemaTypes", "Versions", "BaseMigrationSchemas",
        "BaseMigrationExecutor", "StateMigrationExecutor"]


def test_constructor(monkeypatch, registry):
    seen = []
    base_init = BaseMigrationExecutor.__init__
    monkeypatch.setattr(BaseMigrationExecutor, "__init__", lambda self: seen.append(dict(vars(self))) or base_init(self))
    flag = object()
    executor = StateMigrationExecutor(registry, do_fetch_latest_version=flag)
    assert seen == [{"schemas": registry, "do_fetch_latest_version": flag}]
    assert executor.do_fetch_latest_version is flag and executor._buffer == []
    assert StateMigrationExecutor(schemas=registry).do_fetch_latest_version is True
    with pytest.raises(TypeError, match=r"__init__\(\) takes exactly 2 positional arguments \(3 given\)"):
        StateMigrationExecutor(registry, False)


def test_operations(registry):
    executor = StateMigrationExecutor(registry)
    other = mock.Mock()
    book, text, base = schema("Book"), schema("Text"), schema("Object")
    executor.create_class(other, "Text", text, SchemaTypes.TYPE)  # registered at once, not buffered
    executor.create_class(other, "Object", base, SchemaTypes.TYPE)
    executor.update_class(other, "Text", text, SchemaTypes.TYPE)
    executor.create_class(other, "Book", book, SchemaTypes.USER)
    assert calls(registry, "register_model_version") == [
        ("register_model_version", ("class_name", "Text"), ("class_version", ""))]
    assert executor._buffer == [
        ("Object", base, SchemaTypes.TYPE), ("Text", text, SchemaTypes.TYPE), ("Book", book, SchemaTypes.USER)]
    executor.delete_class(other, "Book", None)
    assert other.mock_calls == [mock.call.unregister_model("Book")]
    assert len(executor._buffer) == 3


@pytest.mark.parametrize("bad", [None, 3, type("Name", (str,), {})("Book")])
@pytest.mark.parametrize("operation", ["create_class", "update_class", "delete_class"])
def test_class_name_must_be_exactly_text(registry, operation, bad):
    executor = StateMigrationExecutor(registry)
    args = (registry, bad, SchemaTypes.TYPE) if operation == "delete_class" else (
        registry, bad, schema("Book"), SchemaTypes.TYPE)
    with pytest.raises(TypeError) as error:
        getattr(executor, operation)(*args)
    assert str(error.value) == f"Argument 'class_name' has incorrect type (expected str, got {type(bad).__name__})"
    assert registry.mock_calls == [] and executor._buffer == []


@pytest.mark.parametrize("flag", [True, False, 0, "yes"])
def test_flush_registers_then_fetches_stored_versions_in_store_order(registry, flag):
    executor = StateMigrationExecutor(registry, do_fetch_latest_version=flag)
    for title in ("Book", "Pet", "Object"):
        executor.update_class(None, title, schema(title), SchemaTypes.USER)
    versions = store_versions(registry, "Book", 3)
    executor.flush_buffer()
    expected = [("register_model", ("class_name", t), ("object_schema", executor._buffer[i][1]),
                 ("schema_type", SchemaTypes.USER)) for i, t in enumerate(("Book", "Pet", "Object"))]
    expected.append(("compile_buffered_classes",))
    if flag:
        expected += [("get_model", "ClassObject")]
        expected += [("register_model_version", ("class_name", "Book"), ("class_version", v)) for v in versions]
        expected += [("get_model", "ClassObject")]  # Pet has no stored record: nothing registered
    assert calls(registry, "register_model", "compile_buffered_classes", "get_model",
                 "register_model_version") == expected
    assert len(executor._buffer) == 3  # kept


def test_flush_query_and_the_base_object_class_never_looked_up():
    registry = mock.Mock()
    executor = StateMigrationExecutor(registry)
    executor._resolve_base_class_name = mock.Mock(return_value="Store")
    executor.update_class(None, "Object", schema("Object"), SchemaTypes.TYPE)
    executor.update_class(None, "Book", schema("Book", meta_class="TypeClass"), SchemaTypes.USER)
    model = registry.get_model.return_value
    records = [mock.Mock(), mock.Mock()]
    for number, record in enumerate(records):
        record.get_metadata.return_value.address.object_version = f"v{number}"
    model.objects.using.return_value.filter.return_value.execute.return_value = records
    executor.flush_buffer()
    executor._resolve_base_class_name.assert_called_once_with("Book", meta_class="TypeClass")
    registry.get_model.assert_called_once_with("Store")
    assert model.objects.mock_calls[:2] == [
        mock.call.using(LAKEHOUSE_DB_ALIAS),
        mock.call.using().filter(_address__class_version=Versions.ALL, _address__object_id="Book",
                                 _address__object_version=Versions.ALL)]
    assert list(model.objects.mock_calls[1].kwargs) == [
        "_address__class_version", "_address__object_id", "_address__object_version"]
    assert [c.kwargs["class_version"] for c in registry.register_model_version.call_args_list] == ["v0", "v1"]


def test_flag_is_read_at_each_flush(registry):
    executor = StateMigrationExecutor(registry, do_fetch_latest_version=False)
    executor.update_class(None, "Book", schema("Book"), SchemaTypes.USER)
    versions = store_versions(registry, "Book", 1)
    executor.flush_buffer()
    assert calls(registry, "register_model_version") == []
    executor.do_fetch_latest_version = True
    executor.flush_buffer()
    executor.flush_buffer()  # the same classes again
    assert calls(registry, "register_model") == [
        ("register_model", ("class_name", "Book"), ("object_schema", executor._buffer[0][1]),
         ("schema_type", SchemaTypes.USER))] * 3
    assert calls(registry, "register_model_version") == [
        ("register_model_version", ("class_name", "Book"), ("class_version", versions[0]))] * 2


def test_a_class_deleted_after_buffering_is_registered_again(registry):
    executor = StateMigrationExecutor(registry, do_fetch_latest_version=False)
    executor.create_class(registry, "Book", schema("Book"), SchemaTypes.USER)
    executor.flush_buffer()
    executor.delete_class(registry, "Book", SchemaTypes.USER)
    executor.flush_buffer()
    assert registry.get_model("Book").__name__ == "Book"


def test_class_buffered_twice_is_looked_up_twice(registry):
    executor = StateMigrationExecutor(registry)
    executor.update_class(None, "Book", schema("Book"), SchemaTypes.USER)
    executor.update_class(None, "Book", schema("Book"), SchemaTypes.USER)
    (version,) = store_versions(registry, "Book", 1)
    executor.flush_buffer()
    assert [c.kwargs["class_version"] for c in registry.register_model_version.call_args_list] == [version] * 2


def test_empty_buffer_only_compiles():
    registry = mock.Mock()
    StateMigrationExecutor(registry).flush_buffer()
    assert registry.mock_calls == [mock.call.compile_buffered_classes()]


@pytest.mark.parametrize("entry, message", [
    (("Book", None), "need more than 2 values to unpack"),
    (("Book", None, None, None), "too many values to unpack (expected 3)"),
])
def test_flush_stops_on_an_entry_that_does_not_unpack(entry, message):
    registry = mock.Mock()
    executor = StateMigrationExecutor(registry)
    executor._buffer.append(entry)
    with pytest.raises(ValueError) as error:
        executor.flush_buffer()
    assert str(error.value) == message and registry.mock_calls == []


def test_errors_stop_the_flush():
    registry = mock.Mock()
    registry.get_model.side_effect = LookupError("unknown model")
    executor = StateMigrationExecutor(registry)
    executor.update_class(None, "Book", schema("Book"), SchemaTypes.USER)
    with pytest.raises(LookupError):
        executor.flush_buffer()
    assert [c[0] for c in registry.mock_calls] == ["register_model", "compile_buffered_classes", "get_model"]


def test_flush_does_not_leak(assert_no_leak):
    call, watched = flushing(True)(None)
    assert_no_leak(call, *watched, repeat=3000)


# ------------------------------------------------------------------ leak pass scenarios

RUNNER = "velmor.migration.executors.schema_runner:StateMigrationExecutor"


@leak_case(f"{RUNNER}.__init__")
def _(folder):
    registry = QuietRegistry()
    return lambda: StateMigrationExecutor(registry, do_fetch_latest_version=False), (registry,)


for leak_operation, leak_name, leak_type, leak_what in [
    ("create_class", "Text", SchemaTypes.TYPE, "the type-class shortcut"),
    ("create_class", "Book", SchemaTypes.USER, "main path"),
    ("update_class", "Book", SchemaTypes.USER, "main path"),
]:
    leak_case(f"{RUNNER}.{leak_operation}", leak_what)(
        buffering(StateMigrationExecutor, leak_operation, leak_name, schema("Book"), leak_type))


@leak_case(f"{RUNNER}.delete_class")
def _(folder):
    registry = QuietRegistry()
    executor = StateMigrationExecutor(registry)
    return lambda: executor.delete_class(registry, "Book", SchemaTypes.USER), (registry, executor)


def flushing(flag):
    def make(folder):
        versions = quiet_model("ClassObject", [QuietRecord(), QuietRecord()])
        executor = StateMigrationExecutor(QuietRegistry({"ClassObject": versions}), do_fetch_latest_version=flag)
        book = schema("Book")
        executor.update_class(None, "Book", book, SchemaTypes.USER)
        executor.update_class(None, "Object", schema("Object"), SchemaTypes.TYPE)
        return executor.flush_buffer, (book, executor)

    return make


leak_case(f"{RUNNER}.flush_buffer")(flushing(True))
leak_case(f"{RUNNER}.flush_buffer", "without fetching versions")(flushing(False))
