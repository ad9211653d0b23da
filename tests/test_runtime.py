"""The behaviour every module gets from the shared runtime, shown through the
records module and the scanner."""
import abc
import importlib
import inspect
import sys
import traceback
import types

import pytest

from velmor.migration.migration_records import MigrationFile, ModuleTypes
from velmor.migration.script_scanner import ScriptScanner

INIT = ScriptScanner.__dict__["__init__"]
LOAD = ScriptScanner.__dict__["_load_migration_files"]
IS_INITIAL = MigrationFile.__dict__["is_initial"].fget


def test_function_attributes():
    assert INIT.__name__ == "__init__"
    assert INIT.__qualname__ == "ScriptScanner.__init__"
    assert INIT.__module__ == "velmor.migration.script_scanner"
    assert INIT.__doc__ is None
    assert INIT.__defaults__ == (None,)
    assert INIT.__kwdefaults__ is None
    assert INIT.__annotations__ == {
        "migrations_dir": "Path", "module_type": "ModuleTypes", "module_name": "str | None", "return": "None",
    }
    code = INIT.__code__
    assert code.co_varnames[: code.co_argcount] == ("self", "migrations_dir", "module_type", "module_name")
    assert INIT.__globals__ is vars(sys.modules["velmor.migration.script_scanner"])
    INIT.marker = 1
    assert INIT.__dict__ == {"marker": 1}
    del INIT.marker


def test_binds_like_a_python_function(tmp_path):
    scanner = ScriptScanner(tmp_path, ModuleTypes.APP)
    bound = scanner._load_migration_files
    assert bound.__self__ is scanner and bound.__func__ is LOAD
    assert LOAD.__get__(None, ScriptScanner) is LOAD
    assert str(inspect.signature(bound)) == "() -> 'None'"


def test_works_under_the_standard_decorators(tmp_path):
    class Holder:
        number = 0
        scan = staticmethod(LOAD)
        initial_of_class = classmethod(IS_INITIAL)
        initial = property(IS_INITIAL)

    scanner = ScriptScanner(tmp_path, ModuleTypes.APP)
    assert Holder.scan(scanner) is None and Holder().scan(scanner) is None
    assert Holder.initial_of_class() is True
    holder = Holder()
    holder.number = 4
    assert holder.initial is False

    try:
        class Abstract(abc.ABC):
            scan = abc.abstractmethod(LOAD)

        assert LOAD.__isabstractmethod__ is True
        assert Abstract.__abstractmethods__ == frozenset({"scan"})
        with pytest.raises(TypeError, match="abstract"):
            Abstract()
    finally:
        del LOAD.__isabstractmethod__


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "__init__() takes at least 3 positional arguments (1 given)"),
        (("d",), {}, "__init__() takes at least 3 positional arguments (2 given)"),
        (("d", "t", "n", "extra"), {}, "__init__() takes at most 4 positional arguments (5 given)"),
        (("d",), {"module_name": "n"}, "__init__() takes at least 3 positional arguments (2 given)"),
        ((), {"module_type": "t"}, "__init__() takes at least 3 positional arguments (1 given)"),
        (("d", "t"), {"x": 1}, "__init__() got an unexpected keyword argument 'x'"),
        (("d", "t"), {"migrations_dir": "d"}, "__init__() got multiple values for keyword argument 'migrations_dir'"),
        (("d", "t"), {"zz": 1, "migrations_dir": "d"}, "__init__() got an unexpected keyword argument 'zz'"),
        (("d",), {"module_type": "t", "migrations_dir": "d", "x": 1},
         "__init__() got multiple values for keyword argument 'migrations_dir'"),
    ],
)
def test_argument_binding_messages(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        ScriptScanner(*args, **kwargs)
    assert str(info.value) == message


# Keywords naming the parameters after the positional arguments, in declared order, bind where
# they stand; any other shape is matched name by name. Both must bind the same.
BUILT = "".join(["module_", "name"])  # equal text, not the interned name


@pytest.mark.parametrize("args, kwargs", [
    (("d", "t", "n"), {}),
    (("d", "t"), {"module_name": "n"}),
    (("d",), {"module_type": "t", "module_name": "n"}),
    ((), {"migrations_dir": "d", "module_type": "t", "module_name": "n"}),
    ((), {"module_name": "n", "module_type": "t", "migrations_dir": "d"}),
    (("d", "t"), {BUILT: "n"}),
])
def test_keyword_shapes_bind_alike(tmp_path, args, kwargs):
    values = {"d": tmp_path / "absent", "t": ModuleTypes.APP, "n": "name"}
    scanner = ScriptScanner(*[values[a] for a in args], **{k: values[v] for k, v in kwargs.items()})
    assert (scanner._migrations_path, scanner._module_type, scanner._module_name) == tuple(values.values())


def test_property_getter_takes_exactly_its_instance():
    with pytest.raises(TypeError, match=r"^is_initial\(\) takes exactly 1 positional argument \(0 given\)$"):
        IS_INITIAL()
    with pytest.raises(TypeError, match=r"^is_initial\(\) takes exactly 1 positional argument \(2 given\)$"):
        IS_INITIAL(1, 2)


def test_outside_exception_reaches_the_caller_unchanged():
    failure = OSError("disk on fire")

    class Folder:
        def exists(self):
            raise failure

    with pytest.raises(OSError) as info:
        ScriptScanner(Folder(), ModuleTypes.APP)
    assert info.value is failure
    frames = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert frames[-1] == "exists"


MODULE = "velmor.migration.script_scanner"


def test_module_refuses_a_second_initialisation(kept_as_found):
    # The module goes back to the end of sys.modules: put back where it was. The refused import
    # leaves the loaded module itself as it was.
    kept_as_found(sys.modules)
    loaded = sys.modules.pop(MODULE)
    before = dict(vars(loaded))
    try:
        with pytest.raises(ImportError, match="Re-initialisation is not supported"):
            importlib.import_module(MODULE)
    finally:
        sys.modules[MODULE] = loaded
    assert importlib.import_module(MODULE) is loaded
    assert list(vars(loaded)) == list(before) and all(vars(loaded)[k] is v for k, v in before.items())


def test_module_refuses_a_second_interpreter():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.RunFailedError, match="only be loaded into the main interpreter"):
            interpreters.run_string(interp, f"import {MODULE}")
    finally:
        interpreters.destroy(interp)


def test_no_leak_on_refused_calls(assert_no_leak):
    def refused():
        try:
            ScriptScanner("d", x=1)
        except TypeError:
            pass

    assert_no_leak(refused)


def test_module_names_are_read_at_each_use(monkeypatch, kept_as_found):
    """A name replaced in the module, removed from it, or shadowing a builtin takes effect at its
    next use, however often it was read before."""
    import builtins
    import types

    import velmor.cloud.services.actions.gate_drop as module

    kept_as_found(vars(module), vars(builtins))
    sent = []
    action = module.GateDropAction(lambda name, request: sent.append(request["data"]), credentials=b"x")

    def encoder(text):
        return types.SimpleNamespace(b64encode=lambda data: text)

    def data_sent():
        for _ in range(3):  # the value found is kept between reads
            action.action("env")
        return sent[-1]

    assert data_sent() == "eA=="
    with monkeypatch.context() as patch:  # a function of the module read is replaced
        patch.setattr(module.base64, "b64encode", lambda data: b"in base64")
        assert data_sent() == "in base64"
    assert data_sent() == "eA=="
    monkeypatch.setattr(module, "base64", encoder(b"module"))
    assert data_sent() == "module"
    monkeypatch.delattr(module, "base64")
    monkeypatch.setattr(builtins, "base64", encoder(b"builtin"), raising=False)
    assert data_sent() == "builtin"
    builtins.base64 = encoder(b"builtin again")
    assert data_sent() == "builtin again"
    monkeypatch.setattr(module, "base64", encoder(b"module again"), raising=False)
    assert data_sent() == "module again"
    monkeypatch.delattr(module, "base64")
    monkeypatch.delattr(builtins, "base64")
    with pytest.raises(NameError, match="^name 'base64' is not defined$"):
        action.action("env")


def _record(number, cls=MigrationFile):
    return cls(path=None, type=ModuleTypes.APP, number=number)


class _NumberFromGetattribute(MigrationFile):
    def __getattribute__(self, name):
        return 11 if name == "number" else super().__getattribute__(name)


class _NumberProperty(MigrationFile):
    number = property(lambda self: 42, lambda self, value: None)


def _materialised(record):
    vars(record)  # the instance's attributes move into a dict of their own
    record.number = 9
    return [record]


def _deleted(record):
    del record.number
    return [record]


def _class_property(monkeypatch):
    monkeypatch.setattr(MigrationFile, "number", property(lambda self: 5, lambda self, value: None), raising=False)
    return [_record(3)]


@pytest.mark.parametrize(
    "files, expected",
    [
        (lambda mp: [_record(7)], 7),
        (lambda mp: _materialised(_record(3)), 9),
        (lambda mp: [_record(3, _NumberProperty)], 42),
        (lambda mp: [_record(3, _NumberFromGetattribute)], 11),
        (_class_property, 5),
        (lambda mp: _deleted(_record(3)), AttributeError),
    ],
    ids=["other list", "own dict", "subclass property", "getattribute", "class changed", "deleted"],
)
def test_attribute_reads_follow_every_change(tmp_path, monkeypatch, files, expected):
    """Attribute reads are remembered per type; whatever changes the object or its class is seen
    at the next read."""
    (tmp_path / "0001_a.py").write_text("")
    scanner = ScriptScanner(tmp_path, ModuleTypes.APP)
    for _ in range(3):
        assert scanner.last_migration_number == 1 and not scanner.has_initial_migration
    scanner._migrations_files = files(monkeypatch)
    if expected is AttributeError:
        with pytest.raises(AttributeError, match="number"):
            scanner.last_migration_number
    else:
        assert scanner.last_migration_number == expected
        assert scanner.has_initial_migration is False


def test_a_property_getter_put_in_place_later_is_the_one_read(monkeypatch):
    record = _record(0)
    assert record.is_initial is True
    prop = MigrationFile.__dict__["is_initial"]
    assert isinstance(prop, property)
    original = prop.fget
    try:
        prop.__init__(lambda self: "replaced")
        assert record.is_initial == "replaced"
    finally:
        prop.__init__(original)
    assert record.is_initial is True


class _Transport:
    def __init__(self):
        self.names = []

    def __call__(self, name, request):
        self.names.append(("transport", name))


def _instance_attribute(action, seen):
    action.execute_transaction = lambda name, request: seen.append(("instance", name))


def _instance_dict_made(action, seen):
    vars(action)
    action.execute_transaction = lambda name, request: seen.append(("own dict", name))


def _class_method(action, seen):
    type(action).execute_transaction = lambda self, name, request: seen.append(("class", name))


def _static(action, seen):
    type(action).execute_transaction = staticmethod(lambda name, request: seen.append(("static", name)))


def _plain_attribute(action, seen):
    class Callable:
        def __call__(self, name, request):
            seen.append(("plain", name))

    type(action).execute_transaction = Callable()


def _data_descriptor(action, seen):
    type(action).execute_transaction = property(lambda self: lambda name, request: seen.append(("property", name)))


@pytest.mark.parametrize(
    "change, expected",
    [
        (_instance_attribute, "instance"),
        (_instance_dict_made, "own dict"),
        (_class_method, "class"),
        (_static, "static"),
        (_plain_attribute, "plain"),
        (_data_descriptor, "property"),
    ],
)
def test_method_lookups_follow_every_change(change, expected):
    """Methods are looked up through a per-type cache; an instance attribute or a changed class
    takes effect at the next call, as it does for Python code."""
    from velmor.cloud.services.actions.gate_drop import GateDropAction

    class Action(GateDropAction):
        pass

    transport = _Transport()
    action, other = Action(transport), Action(transport)
    for _ in range(3):
        assert action.action("env") is True
    seen = []
    change(action, seen)
    action.action("env")
    assert seen == [(expected, "RemoveBasicAuth")]
    if expected in ("instance", "own dict"):
        other.action("env")  # its class is unchanged
        assert transport.names[-1] == ("transport", "RemoveBasicAuth") and len(seen) == 1


# Objects that keep their attributes in a dict at an offset (SimpleNamespace and its subclasses),
# read, assigned and called through by the executor's schema preparation: every place keeps what
# it found for one type, and whatever changes the object or its class is seen at the next use.

class _Field(types.SimpleNamespace):
    pass


class _Entry(types.SimpleNamespace):
    pass


class _Schema(types.SimpleNamespace):
    def model_copy(self, deep):
        return types.SimpleNamespace(properties=self.properties)


def _prepared(executor, schema):
    result = executor._process_object_schema(schema, "Book", [])
    return {key: (entry.field_id, entry.field_name, entry.is_deleted, entry.title)
            for key, entry in result.properties.items()}


def _reordered(state):
    state.fields[0] = type(state.fields[0])(is_deleted=False, field_type="string", field_name="a", field_id="f1")


def _non_text_key(state):
    vars(state.fields[0])[1] = "one"


def _class_property(state):
    state.patch.setattr(_Field, "field_name", property(lambda self: "b"), raising=False)


def _class_default(state):
    del state.fields[0].is_deleted
    state.patch.setattr(_Field, "is_deleted", True, raising=False)


def _entry_setter(state):
    state.patch.setattr(_Entry, "field_id", property(lambda self: "read", lambda self, v: state.seen.append(v)),
                        raising=False)


def _entry_setattr(state):
    state.patch.setattr(_Entry, "__setattr__", lambda self, n, v: state.seen.append((n, v)), raising=False)


def _own_copy(state):
    state.schema.model_copy = lambda deep: types.SimpleNamespace(properties={"a": _Entry(title="own")})


def _plain_schema(state):
    # The copy is the instance's own attribute: first one layout, then another.
    state.schema = types.SimpleNamespace(properties={}, model_copy=lambda deep: types.SimpleNamespace(
        properties={"a": _Entry(title="plain")}))
    for _ in range(3):
        _prepared(state.executor, state.schema)
    state.schema = types.SimpleNamespace(model_copy=lambda deep: types.SimpleNamespace(
        properties={"a": _Entry(title="other")}), properties={})


def _executor_own(state, made_dict=False):
    if made_dict:
        vars(state.executor)
    state.executor.generate_full_object_schema = lambda *args: [_Field(field_id="g", field_name="a", is_deleted=False)]


@pytest.mark.parametrize(
    "change, expected, seen",
    [
        (_reordered, {"f1": ("f1", "a", False, "A")}, []),
        (_non_text_key, {"f1": ("f1", "a", False, "A")}, []),
        (_class_property, {"f1": ("f1", "b", False, "b")}, []),
        (_class_default, {"f1": ("f1", "a", True, "a")}, []),
        (_entry_setter, {"f1": ("read", "a", False, "A")}, ["f1"]),
        (_entry_setattr, {"f1": ("f1", "a", False, "A")}, [("field_id", "f1"), ("field_name", "a"),
                                                           ("is_deleted", False)]),
        (_own_copy, {"f1": ("f1", "a", False, "own")}, []),
        (_plain_schema, {"f1": ("f1", "a", False, "other")}, []),
        (_executor_own, {"g": ("g", "a", False, "A")}, []),
        (lambda state: _executor_own(state, made_dict=True), {"g": ("g", "a", False, "A")}, []),
    ],
    ids=["reordered", "non-text key", "class property", "class default", "entry setter", "entry __setattr__",
         "own copy", "plain schema", "executor's own", "executor's own, dict made"],
)
def test_dict_attribute_places_follow_every_change(monkeypatch, change, expected, seen):
    from velmor.migration.executors.migration_runner import DefaultMigrationExecutor

    class Executor(DefaultMigrationExecutor):
        def generate_full_object_schema(self, class_name, object_schema, buffer):
            return state.fields

    state = types.SimpleNamespace(patch=monkeypatch, seen=[], executor=Executor.__new__(Executor))
    state.fields = [_Field(field_id="f1", field_name="a", field_type="string", is_deleted=False)]
    state.schema = _Schema(properties={"a": _Entry(title="A", field_id="f0", field_name="x", is_deleted=True)})
    for _ in range(3):
        assert _prepared(state.executor, state.schema) == {"f1": ("f1", "a", False, "A")}
    change(state)
    assert _prepared(state.executor, state.schema) == expected
    assert state.seen == seen
    monkeypatch.undo()
    state.fields = [_Field(field_id="f1", field_name="a", field_type="string", is_deleted=False)]
    state.schema = _Schema(properties={"a": _Entry(title="A", field_id="f0", field_name="x", is_deleted=True)})
    vars(state.executor).pop("generate_full_object_schema", None)
    assert _prepared(state.executor, state.schema) == {"f1": ("f1", "a", False, "A")}



class _HookedField(types.SimpleNamespace):
    """A field read through __getattr__, as a model class with one reads."""

    asked = []

    def __getattr__(self, name):
        type(self).asked.append(name)
        if name == "is_deleted":
            return True
        if name == "field_name":
            return "a"
        raise AttributeError(name)


def _hooked_fields():
    return [_HookedField(field_id="f1", field_name="a", field_type="string", is_deleted=False)]


def _hooked_missing(state):
    del state.fields[0].is_deleted


def _hooked_getattribute(state):
    def read(self, name):
        return "b" if name == "field_name" else object.__getattribute__(self, name)
    state.patch.setattr(_HookedField, "__getattribute__", read, raising=False)


def _hooked_failing_property(state):
    def fail(self):
        raise AttributeError("field_name")
    state.patch.setattr(_HookedField, "field_name", property(fail), raising=False)


def _hooked_replaced(state):
    def other(self, name):
        type(self).asked.append("other " + name)
        return False
    state.patch.setattr(_HookedField, "__getattr__", other)
    del state.fields[0].is_deleted


@pytest.mark.parametrize(
    "change, expected, asked",
    [
        (_hooked_missing, {"f1": ("f1", "a", True, "a")}, ["is_deleted", "is_deleted"]),
        (_hooked_getattribute, {"f1": ("f1", "b", False, "b")}, []),
        (_hooked_failing_property, {"f1": ("f1", "a", False, "A")}, ["field_name"] * 3),
        (_hooked_replaced, {"f1": ("f1", "a", False, "A")}, ["other is_deleted"]),
        (_reordered, {"f1": ("f1", "a", False, "A")}, []),
        (_non_text_key, {"f1": ("f1", "a", False, "A")}, []),
    ],
    ids=["missing", "__getattribute__ added", "failing property", "__getattr__ replaced", "reordered",
         "non-text key"],
)
def test_reads_through_getattr_follow_every_change(monkeypatch, change, expected, asked):
    # A class with __getattr__ reads its instances' own values as any class
    # does; what that read does not find, and any change to the class, goes
    # to the class's own read, which asks __getattr__.
    from velmor.migration.executors.migration_runner import DefaultMigrationExecutor

    class Executor(DefaultMigrationExecutor):
        def generate_full_object_schema(self, class_name, object_schema, buffer):
            return state.fields

    monkeypatch.setattr(_HookedField, "asked", [])
    state = types.SimpleNamespace(patch=monkeypatch, executor=Executor.__new__(Executor), fields=_hooked_fields())
    schema = lambda: _Schema(properties={"a": _Entry(title="A", field_id="f0", field_name="x", is_deleted=True)})
    for _ in range(3):
        assert _prepared(state.executor, schema()) == {"f1": ("f1", "a", False, "A")}
    assert _HookedField.asked == []
    change(state)
    for _ in range(2):  # found anew, then from what this place kept
        _HookedField.asked.clear()  # the list, not the class: the class unchanged
        assert _prepared(state.executor, schema()) == expected
        assert _HookedField.asked == asked
    monkeypatch.undo()
    _HookedField.asked = []
    state.fields = _hooked_fields()
    assert _prepared(state.executor, schema()) == {"f1": ("f1", "a", False, "A")}
    assert _HookedField.asked == []



class _HookedSchema(_Schema):
    """A schema whose class has __getattr__: what its read misses, the hook answers."""

    def __getattr__(self, name):
        if name != "model_copy":
            raise AttributeError(name)
        return lambda deep: types.SimpleNamespace(properties={"a": _Entry(title="hook")})


class _FailingGet:
    def __get__(self, obj, cls=None):
        raise AttributeError("model_copy")

    def __set__(self, obj, value):
        raise AttributeError("model_copy")


class _FailingNonDataGet:
    def __get__(self, obj, cls=None):
        raise AttributeError("model_copy")


def _own_model_copy(state):
    state.schema.model_copy = lambda deep: types.SimpleNamespace(properties={"a": _Entry(title="own")})


@pytest.mark.parametrize(
    "change, title",
    [
        (lambda state: None, "A"),
        (_own_model_copy, "own"),
        (lambda state: state.patch.delattr(_Schema, "model_copy"), "hook"),
        (lambda state: state.patch.setattr(_HookedSchema, "model_copy", _FailingGet(), raising=False), "hook"),
        (lambda state: state.patch.setattr(_HookedSchema, "model_copy", _FailingNonDataGet(), raising=False), "hook"),
    ],
    ids=["unchanged", "own value", "method removed", "failing data descriptor", "failing descriptor"],
)
def test_method_lookups_through_getattr_follow_every_change(monkeypatch, change, title):
    from velmor.migration.executors.migration_runner import DefaultMigrationExecutor

    class Executor(DefaultMigrationExecutor):
        def generate_full_object_schema(self, class_name, object_schema, buffer):
            return [_Field(field_id="f1", field_name="a", field_type="string", is_deleted=False)]

    def fresh():
        return _HookedSchema(properties={"a": _Entry(title="A", field_id="f0", field_name="x", is_deleted=True)})

    state = types.SimpleNamespace(patch=monkeypatch, executor=Executor.__new__(Executor), schema=fresh())
    for _ in range(3):
        assert _prepared(state.executor, fresh()) == {"f1": ("f1", "a", False, "A")}
    change(state)
    for _ in range(2):  # found anew, then from what this place kept
        assert _prepared(state.executor, state.schema) == {"f1": ("f1", "a", False, title)}
    monkeypatch.undo()
    assert _prepared(state.executor, fresh()) == {"f1": ("f1", "a", False, "A")}
