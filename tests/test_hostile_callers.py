"""The runtime under hostile callers: objects whose lookups mutate what the native code walks,
call cycles through native code alone, threads racing a module's first use, a module whose load
failed, odd names. Each must end in a Python exception or the right result, never a crash or hang.
Cases that would kill the interpreter run in a child interpreter, which must exit cleanly."""

import inspect
import os
import subprocess
import sys
import textwrap
import types

import pytest

from velmor.cloud.services.actions.vault_listing import VaultListingAction
from velmor.migration.model_sources import JsonClassSchemaLoader
from velmor.migration.script_scanner import ScriptScanner


def run_child(script, timeout=60):
    """Runs the script in a fresh interpreter and returns what it printed; it must exit cleanly.
    Freed memory is poisoned (unless a sanitizer run already watches every allocation), so a read
    after free fails at once instead of reading stale data."""
    env = dict(os.environ)
    if env.get("PYTHONMALLOC") != "malloc":
        env["PYTHONMALLOC"] = "debug"
    done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(script)], env=env,
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, f"child exited with {done.returncode}:\n{done.stderr[-3000:]}"
    return done.stdout


SCANNER = """
    import pathlib, tempfile
    from velmor.migration.migration_records import ModuleTypes
    from velmor.migration.script_scanner import ScriptScanner
    scanner = ScriptScanner(pathlib.Path(tempfile.mkdtemp()), ModuleTypes.APP)
"""


def test_last_number_holds_the_record_its_lookup_removes():
    out = run_child(SCANNER + """
    class Vanishing:
        def __init__(self, files):
            self.files = files

        @property
        def number(self):
            self.files.remove(self)  # the list held the only other reference
            raise AttributeError("number")

        def __getattr__(self, name):
            return len(self.files) + 7

    scanner._migrations_files.append(Vanishing(scanner._migrations_files))
    print(scanner.last_migration_number, scanner._migrations_files)
    """)
    assert out == "7 []\n"


@pytest.mark.parametrize("cycle", [
    pytest.param(SCANNER + """
    scanner._migrations_files = scanner
    iter(scanner)
    """, id="scanner-iterates-itself"),
    pytest.param(SCANNER + """
    scanner._migrations_files = scanner
    scanner.has_initial_migration
    """, id="scanner-list-is-itself"),
    pytest.param("""
    from velmor.cloud.services.actions.gate_drop import GateDropAction
    action = GateDropAction(print)
    action.execute_transaction = action.action
    action.action("env")
    """, id="action-sends-to-itself"),
])
def test_native_call_cycles_raise_recursion_error(cycle):
    script = "try:\n" + textwrap.indent(textwrap.dedent(cycle), "    ") + (
        "except RecursionError as e:\n"
        "    print('RecursionError', e)\n")
    assert run_child(script) == "RecursionError maximum recursion depth exceeded\n"


def test_threads_making_their_first_scanner_at_once():
    """The first scanner's sort key comes from an import; an import hook written in Python lets
    the other thread run meanwhile, and that thread makes a scanner of its own."""
    out = run_child("""
    import builtins, pathlib, tempfile, threading
    from velmor.migration.migration_records import ModuleTypes
    from velmor.migration.script_scanner import ScriptScanner

    folder = pathlib.Path(tempfile.mkdtemp())
    first_importing, second_done = threading.Event(), threading.Event()
    real_import = builtins.__import__

    def hook(name, *args, **kwargs):
        if name == "operator" and not first_importing.is_set():
            first_importing.set()
            second_done.wait(10)
        return real_import(name, *args, **kwargs)

    def second():
        first_importing.wait(10)
        ScriptScanner(folder, ModuleTypes.APP)
        second_done.set()

    builtins.__import__ = hook
    thread = threading.Thread(target=second)
    thread.start()
    ScriptScanner(folder, ModuleTypes.APP)
    thread.join()
    print(second_done.is_set())
    """, timeout=30)
    assert out == "True\n"


def test_functions_of_a_failed_load_read_their_own_module_names():
    out = run_child("""
    import sys
    import velmor.cloud.services.actions.base as base

    recorded = []

    def record_then_refuse(cls):
        recorded.append(cls)
        raise RuntimeError("refused")

    base.CloudActionBase.__init_subclass__ = classmethod(record_then_refuse)
    try:
        import velmor.cloud.services.actions.gate_drop
    except RuntimeError as e:
        print("load failed:", e)
    del base.CloudActionBase.__init_subclass__
    [survivor] = recorded
    print("velmor.cloud.services.actions.gate_drop" in sys.modules)

    # A later load succeeds; the survivor still reads the names of its own load.
    import velmor.cloud.services.actions.gate_drop as reloaded
    reloaded.base64 = None
    sent = []

    def send(name, request):
        # A module loaded while the survivor runs reads its own names.
        import pathlib, velmor.migration.script_emitter as emitter
        beside = emitter.ScriptEmitter.template_path.parent.parent == pathlib.Path(emitter.__file__).parent
        sent.append((name, request["data"], beside))

    print(survivor(send).action("env"), sent)
    print(survivor.action.__globals__ is not vars(reloaded))
    """)
    assert out == "load failed: refused\nFalse\nTrue [('RemoveBasicAuth', '', True)]\nTrue\n"


@pytest.mark.parametrize("spoil, name", [
    pytest.param("ScriptScanner.__iter__.__name__ = '\\udc80'", "'\\udc80'", id="function-name-not-utf8"),
    pytest.param("scanner_module.__name__ = 42", "'__iter__'", id="module-name-not-text"),
    pytest.param("scanner_module.__name__ = '\\udc80'", "'__iter__'", id="module-name-not-utf8"),
])
def test_signature_of_a_function_with_odd_names(spoil, name):
    out = run_child(f"""
    import inspect
    import velmor.migration.script_scanner as scanner_module
    from velmor.migration.script_scanner import ScriptScanner
    {spoil}
    code = ScriptScanner.__iter__.__code__
    print(inspect.signature(ScriptScanner.__iter__), ascii(code.co_name), ascii(code.co_qualname))
    """)
    assert out == f"(self) -> 'Iterator[MigrationFile]' {name} 'ScriptScanner.__iter__'\n"


def test_what_a_collection_clear_leaves_behind_is_never_read():
    """The type's clear run by hand, as a collection of a cycle would run it."""
    out = run_child("""
    import ctypes
    from velmor.migration.model_sources import JsonClassSchemaLoader
    from velmor.migration.script_scanner import ScriptScanner

    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
    def clear(obj):
        ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(obj), 51))(obj)  # tp_clear

    function = ScriptScanner.__dict__["_load_migration_files"]
    generator = JsonClassSchemaLoader("folder").iter_app_schemas()
    clear(function)
    clear(generator)
    print(repr(function).split(" at ")[0], function.__name__, function.__qualname__)
    try:
        function.__code__
    except AttributeError as e:
        print(e)
    print(repr(generator).split(" at ")[0], generator.__name__, generator.__qualname__, list(generator))
    """)
    assert out == ("<function None None\nfunction has no name\n"
                   "<generator object None None []\n")


# ------------------------------------------------------------------ generators


@pytest.fixture
def items():
    """A native generator of three items beside a Python one, to compare with."""

    class Loader(JsonClassSchemaLoader):
        def _enriched_user_schemas(self):
            return ["a", "b", "c"]

    def python_generator():
        yield from "abc"

    return Loader("folder").iter_app_schemas(), python_generator()


@pytest.mark.parametrize("args", [
    (), (1,), ("x",), (ValueError(), 1), (ValueError, None, "not a traceback"), (ValueError, 1, 2, 3),
], ids=["none", "number", "text", "instance-with-value", "bad-traceback", "four"])
def test_throw_refuses_bad_arguments_and_the_generator_goes_on(items, args):
    native, python = items
    assert next(native).object_schema == next(python) == "a"
    with pytest.raises(TypeError) as expected:
        python.throw(*args)
    with pytest.raises(TypeError) as refused:
        native.throw(*args)
    assert str(refused.value) == str(expected.value)
    assert [item.object_schema for item in native] == list(python) == ["b", "c"]


# ------------------------------------------------------------------ function attributes


def test_keyword_defaults_shown_are_the_ones_that_bind():
    action = VaultListingAction.action
    sent = []
    listing = VaultListingAction(lambda name, request: sent.append(request["with_values"]) or {"details": {}})
    try:
        action.__kwdefaults__["with_values"] = "x"
        assert inspect.signature(action).parameters["with_values"].default == "x"
        listing.action("env")
        del action.__kwdefaults__["with_values"]
        with pytest.raises(TypeError, match="^action\\(\\) needs keyword-only argument with_values$"):
            listing.action("env")
    finally:
        action.__kwdefaults__["with_values"] = False
    listing.action("env")
    assert sent == ["x", False]
    assert action.__defaults__ == (None, None)
    assert [inspect.signature(action).parameters[name].default for name in ("application_uuid", "application_name")
            ] == list(action.__defaults__)


def test_no_code_address_is_handed_out():
    function = ScriptScanner.__dict__["__iter__"]
    assert not hasattr(function, "__vectorcalloffset__")
    assert "__vectorcalloffset__" not in dir(type(function))


# ------------------------------------------------------------------ caches


RECORD_WITH_DESCRIPTOR = SCANNER + """
    class Descriptor:
        def __get__(self, obj, owner):
            return 5

        def __set__(self, obj, value):
            pass

    class Other:
        pass

    class Record:
        number = Descriptor()

    record = Record()
    scanner._migrations_files = [record]
    for _ in range(3):  # the descriptor is remembered
        scanner.last_migration_number
"""

ACTION_WITH_DESCRIPTOR = """
    from velmor.cloud.services.actions.gate_drop import GateDropAction
    seen = []

    class Sender:
        def __get__(self, obj, owner):
            return lambda name, request: seen.append("bound")

    class Plain:
        def __call__(self, name, request):
            seen.append("plain")

    class Action(GateDropAction):
        execute_transaction = {sender}()

    action = Action(print)
    for _ in range(3):  # the way the method is found is remembered
        action.action("env")
"""


@pytest.mark.parametrize("script, expected", [
    pytest.param(RECORD_WITH_DESCRIPTOR + """
    del Descriptor.__get__
    print(repr(record.number).startswith("<"), end=" ")
    try:
        scanner.last_migration_number
    except TypeError as e:
        print(str(e).startswith("Expected int, got Descriptor"))
    """, "True True\n", id="descriptor-class-loses-get"),
    pytest.param(RECORD_WITH_DESCRIPTOR + """
    type(record).__dict__["number"].__class__ = Other
    try:
        scanner.last_migration_number
    except TypeError as e:
        print(e)
    """, "Expected int, got Other\n", id="descriptor-changes-class"),
    pytest.param(RECORD_WITH_DESCRIPTOR + """
    del Descriptor.__set__  # no longer ahead of the instance's own attribute
    record.number = 77
    print(record.number, scanner.last_migration_number)
    """, "77 77\n", id="descriptor-loses-set"),
    pytest.param(ACTION_WITH_DESCRIPTOR.format(sender="Sender") + """
    del Sender.__get__
    Sender.__call__ = lambda self, name, request: seen.append("now plain")
    action.action("env")
    print(seen[-1])
    """, "now plain\n", id="method-descriptor-loses-get"),
    pytest.param(ACTION_WITH_DESCRIPTOR.format(sender="Plain") + """
    Plain.__get__ = lambda self, obj, owner: lambda name, request: seen.append("now bound")
    action.action("env")
    print(seen[-1])
    """, "now bound\n", id="method-plain-value-gains-get"),
    pytest.param(ACTION_WITH_DESCRIPTOR.format(sender="Plain") + """
    Action.__dict__["execute_transaction"].__class__ = Sender
    action.action("env")
    print(seen[-1])
    """, "bound\n", id="method-plain-value-changes-class"),
])
def test_a_remembered_descriptor_whose_own_class_changes(script, expected):
    """What a class attribute is (a data descriptor, a descriptor, a plain value) depends on its
    own class, which may change while the class holding it keeps its version."""
    assert run_child(script) == expected


@pytest.mark.parametrize("script, expected", [
    pytest.param(SCANNER + """
    import functools, gc
    initial = type(scanner).__dict__["has_initial_migration"]
    number = type(scanner).__dict__["last_migration_number"]
    partial = functools.partial(number.fget)
    number.__init__(lambda self: 0)

    class Record:
        @property
        def is_initial(self):
            initial.__init__(lambda self: 0)
            gc.collect()
            return True

        @property
        def number(self):
            partial.__setstate__((print, (), {}, None))
            gc.collect()
            return 5

    scanner._migrations_files = [Record()]
    print(property.__get__(initial, scanner), partial(scanner))
    """, "True 5\n", id="function-of-property-and-partial"),
    pytest.param("""
    import gc, itertools
    from velmor.migration.model_sources import JsonClassSchemaLoader
    chain = itertools.chain()

    class Schemas:
        def __iter__(self):
            return self

        def __next__(self):
            chain.__setstate__((iter([]), iter([])))
            gc.collect()
            return "a"

    class Loader(JsonClassSchemaLoader):
        def _enriched_user_schemas(self):
            return Schemas()

    chain.__setstate__((iter([]), Loader("folder").iter_app_schemas()))
    print(next(chain).object_schema)
    """, "a\n", id="generator-of-chain"),
])
def test_a_native_call_whose_last_holder_lets_go_while_it_runs(script, expected):
    """property's own read, functools.partial and itertools.chain call a function or step a
    generator without holding it; here the call itself drops their hold."""
    assert run_child(script) == expected


def test_a_builtin_read_while_the_module_binds_the_name(kept_as_found):
    """Looking a name up among the builtins may run code (a key that is not text), which may bind
    the name in the module: the module's value is the one read next."""
    import builtins
    import types

    import velmor.cloud.services.actions.gate_drop as module

    kept_as_found(vars(module), vars(builtins))
    sent = []
    action = module.GateDropAction(lambda name, request: sent.append(request["data"]), credentials=b"x")
    armed = []

    class Odd:
        def __hash__(self):
            return hash("base64")

        def __eq__(self, other):
            if armed:
                armed.clear()
                module.base64 = types.SimpleNamespace(b64encode=lambda data: b"module")
            return False

    odd = Odd()
    del module.base64
    builtins.__dict__[odd] = None  # compared before the name, whose hash it shares
    builtins.base64 = types.SimpleNamespace(b64encode=lambda data: b"builtin")
    armed.append(True)
    action.action("env")
    action.action("env")
    assert sent == ["builtin", "module"]


@pytest.mark.parametrize("change", [
    "Member.__get__ = lambda self, obj, owner: 'TYPE'",
    "Types.TYPE.__class__ = Described",
], ids=["value-class-gains-get", "value-changes-class"])
def test_a_remembered_class_attribute_whose_own_class_changes(monkeypatch, change):
    """`Types.TYPE` read again by Python code calls the value's new __get__, so the native read
    does too."""
    from unittest import mock

    import velmor.migration.executors.schema_runner as runner_module

    class Member:
        pass

    class Described:
        def __get__(self, obj, owner):
            return "TYPE"

    class Types:
        TYPE = Member()

    monkeypatch.setattr(runner_module, "SchemaTypes", Types)
    registry = mock.Mock()
    executor = runner_module.StateMigrationExecutor(registry)

    def registered_at_once(schema_type):  # create_class's shortcut for Types.TYPE
        registry.reset_mock()
        executor.create_class(None, "Text", None, schema_type)
        return registry.register_model_version.called

    member = Types.TYPE
    assert [registered_at_once(member) for _ in range(3)] == [True] * 3
    exec(change)
    assert Types.TYPE == "TYPE"
    assert registered_at_once("TYPE") and not registered_at_once(member)


# ------------------------------------------------------------------ what a Python frame would hold


@pytest.mark.parametrize("script, expected", [
    pytest.param("""
    import functools, gc
    from velmor.migration.executors.schema_runner import StateMigrationExecutor

    class Registry:
        def compile_buffered_classes(self):
            partial.__setstate__((print, (), {}, None))  # the partial held the only reference
            gc.collect()

    executor = StateMigrationExecutor(Registry(), do_fetch_latest_version=False)
    partial = functools.partial(StateMigrationExecutor.flush_buffer, executor)
    del executor
    print(partial())
    """, "None\n", id="self-of-flush"),
    pytest.param("""
    import functools, gc, types
    import velmor.migration.executors.migration_runner as runner

    class Adapter:
        def __init__(self, annotation):
            pass

        def validate_python(self, value):
            partial.__setstate__((print, (), {}, None))
            gc.collect()

    runner.TypeAdapter = Adapter
    model = types.SimpleNamespace(model_fields={"a": types.SimpleNamespace(annotation=int)})
    executor = runner.DefaultMigrationExecutor(None)
    partial = functools.partial(runner.DefaultMigrationExecutor._clean_data, executor, model, {"a": [1]})
    print(partial())
    """, "{'a': [1]}\n", id="data-of-clean-data"),
    pytest.param("""
    import functools, gc, types
    import velmor.migration.history_ledger as ledger

    class Connections:
        def get_connection(self, name):
            partial.__setstate__((print, (), {}, None))
            gc.collect()
            return types.SimpleNamespace(query=lambda **kw: [])

    class Store(ledger.HistoryLedger):
        def __init__(self):
            resources = types.SimpleNamespace(lakehouse="lakehouse")
            self._velmor_config = types.SimpleNamespace(resources_config=resources)
            self._connections_manager = Connections()

    partial = functools.partial(ledger.HistoryLedger.fetch_migrations, Store())
    print(partial())
    """, "[]\n", id="self-of-fetch"),
])
def test_arguments_are_held_while_the_call_runs(script, expected):
    """A caller that drops its hold of the arguments mid-call (functools.partial reset by an
    outside call the body makes) must not free them under the running body."""
    assert run_child(script) == expected


@pytest.mark.parametrize("module, cls, name, arguments, sent", [
    pytest.param("vault_listing", "VaultListingAction", "with_values", '"".join(["e", "nv"])',
                 "[('application_name', None), ('application_uuid', None), ('env_name', 'env'), ('with_values', False)]",
                 id="vault-with-values"),
    pytest.param("rollout_listing", "RolloutListingAction", "list_all", "", "[('list_all', True)]",
                 id="rollout-list-all"),
    pytest.param("stage_listing", "StageListingAction", "application_uuid", "",
                 "[('application_name', None), ('application_uuid', None)]", id="stage-application-uuid"),
])
def test_arguments_are_held_before_binding_runs_code(module, cls, name, arguments, sent):
    """A key of __kwdefaults__ sharing the parameter's hash, ahead of it, is asked while the
    keyword-only default is looked up; it resets the partial that lent the instance and the text.
    A Python function of the same signature, called the same way, shows what must come out."""
    out = run_child(f"""
    import functools, gc, inspect
    from velmor.cloud.services.actions.{module} import {cls} as Action

    class Key:
        def __init__(self, name):
            self.name, self.armed = name, False

        def __hash__(self):
            return hash(self.name)

        def __eq__(self, other):
            if self.armed:
                self.armed = False
                partial.__setstate__((print, (), {{}}, None))  # the partial held the only references
                gc.collect()
            return False

    def send(name, request):
        return sorted((key, value) for key, value in request.items() if key != "data")

    def call(label, function):
        global partial
        defaults = function.__kwdefaults__
        key, value = Key({name!r}), defaults.pop({name!r})
        defaults[key] = None
        defaults[{name!r}] = value
        key.armed = True
        partial = functools.partial(function, Action(send), {arguments})
        sent = []
        Action.execute_transaction = lambda self, name, request: sent.append(send(name, request)) or {{"details": {{}}}}
        partial()
        print(label, *sent)

    call("native", Action.action)
    exec(f"def twin{{inspect.signature(Action.action)}}:\\n"
         "    arguments = dict(locals())\\n"
         "    del arguments['self']\\n"
         "    return self.execute_transaction(None, arguments)\\n")
    call("python", twin)
    """)
    assert out == f"native {sent}\npython {sent}\n"


@pytest.mark.parametrize("limit", [5000, 100_000])
@pytest.mark.parametrize("stack_size", [0, 512 * 1024], ids=["main-stack", "thread-of-512k"])
def test_native_recursion_stops_before_the_stack_ends(limit, stack_size):
    """Native calls use the C stack, which Python-to-Python calls do not: a raised recursion limit
    must end in RecursionError, in the main thread and in a thread with a small stack alike."""
    out = run_child(f"""
    import sys, threading
    from velmor.cloud.services.actions.gate_drop import GateDropAction

    def cycle():
        action = GateDropAction(print)
        action.execute_transaction = action.action
        try:
            action.action("env")
        except RecursionError as e:
            print("RecursionError", e)

    sys.setrecursionlimit({limit})
    if {stack_size}:
        threading.stack_size({stack_size})
        thread = threading.Thread(target=cycle)
        thread.start()
        thread.join()
    else:
        cycle()
    """, timeout=120)
    assert out == "RecursionError maximum recursion depth exceeded\n"


# ------------------------------------------------------------------ Python's own rules


@pytest.mark.parametrize("handler, caught", [
    ("ValidationError", True),
    ((ValueError, "ValidationError"), True),
    ("text", False),
    (type("Plain", (), {}), False),
    ((type("Plain", (), {}),), False),
    (None, False),
])
def test_except_clause_of_clean_data(monkeypatch, handler, caught):
    import pydantic
    from pydantic.fields import FieldInfo
    import velmor.migration.executors.migration_runner as runner

    resolved = tuple(pydantic.ValidationError if h == "ValidationError" else h for h in handler) \
        if isinstance(handler, tuple) else (pydantic.ValidationError if handler == "ValidationError" else handler)
    monkeypatch.setattr(runner, "ValidationError", resolved)
    model = type("Model", (), {"model_fields": {"a": FieldInfo(annotation=int)}})
    executor = runner.DefaultMigrationExecutor(None)
    if caught:
        assert executor._clean_data(model, {"a": "x"}) == {}
        return
    with pytest.raises(TypeError, match="^catching classes that do not inherit from BaseException is not allowed$") as e:
        executor._clean_data(model, {"a": "x"})
    assert isinstance(e.value.__context__, pydantic.ValidationError)


class KeysFail(dict):
    def keys(self):
        raise AttributeError("keys")

    def __iter__(self):  # not walked as a plain dict
        return iter(())


class NamesTwice:
    def keys(self):
        return ["title", "title"]

    def __getitem__(self, key):
        return "Book"


NOT_MAPPINGS = [[("title", "Book")], "ab", 5, KeysFail(title="Book"), NamesTwice(), None]


def python_error(make):
    try:
        make()
    except TypeError as e:
        return str(e)
    raise AssertionError("Python took it")


@pytest.mark.parametrize("dump", NOT_MAPPINGS, ids=lambda d: type(d).__name__)
def test_keyword_unpacking_of_what_is_not_a_mapping(dump):
    """`base_class(**dump, _object_id=...)` and `dict(**dump)`, refused as the interpreter refuses
    them; none keeps its own message."""
    from executor_fakes import QuietQuery
    from velmor.migration.executors.migration_runner import DefaultMigrationExecutor
    from velmor.mixins.lineage_support import LineageSupport

    class Book:
        objects = QuietQuery(None)

        def __init__(self, **kw):
            raise AssertionError("built")

    none_refused = "argument after ** must be a mapping, not NoneType"
    schema = types.SimpleNamespace(title="Book", model_dump=lambda: dump)
    expected = none_refused if dump is None else python_error(lambda: Book(**dump, _object_id="Book"))
    with pytest.raises(TypeError) as caught:
        DefaultMigrationExecutor(None)._save_class(Book, schema, "APP")
    assert str(caught.value) == expected

    record = types.SimpleNamespace(model_dump=lambda: dump)
    expected = none_refused if dump is None else python_error(lambda: dict(**dump))
    with pytest.raises(TypeError) as caught:
        LineageSupport._create_table(record, skip_class_meta=True)
    assert str(caught.value) == expected


@pytest.mark.parametrize("data", [d for d in NOT_MAPPINGS if not isinstance(d, NamesTwice)],
                         ids=lambda d: type(d).__name__)
def test_repository_row_of_what_is_not_a_mapping(data):
    """`{**data, "_metadata": metadata}`: a dict display's refusal."""
    from velmor.migration.history_ledger import HistoryLedger

    class Store(HistoryLedger):
        def __init__(self):
            resources = types.SimpleNamespace(repository=types.SimpleNamespace(default="repo"), lakehouse=None)
            self._velmor_config = types.SimpleNamespace(resources_config=resources)
            self._connections_manager = types.SimpleNamespace(
                get_connection=lambda name: types.SimpleNamespace(insert=lambda **kw: None))

        def _build_migration_data(self, migration):
            return data

        def _build_migration_metadata(self, migration):
            return None, None

        def _save_historical_data(self, **kw):
            pass

    expected = python_error(lambda: {**data, "_metadata": None})
    with pytest.raises(TypeError) as caught:
        Store().save_migration(None)
    assert str(caught.value) == expected


class Text(str):
    pass


class KeysNotText:
    """A mapping read through its keys(), one of which is not text."""

    def keys(self):
        return ["properties", 1]

    def __getitem__(self, key):
        return {"p": {}}


class Plain:
    pass


def outcome(make):
    try:
        make()
    except (TypeError, KeyError) as e:
        return f"{type(e).__name__}: {e}"
    raise AssertionError("no error")


@pytest.mark.parametrize("dump", [
    {"properties": {"p": {}}, 1: 2},
    {1: 2, "_object_id": "Book", "properties": {"p": {}}},
    KeysNotText(),
    {Text("properties"): {"p": {}}},
], ids=["int-key", "int-key-and-name-given-twice", "mapping", "text-subclass-key"])
def test_keyword_unpacking_of_keys_that_are_not_text(monkeypatch, dump):
    """A key that is not text reaches a call's keywords: refused with "keywords must be strings"
    where the interpreter refuses it, after the merge and the `name=v` after it; a text subclass
    passes. `dict(**dump)` (its properties then merged), an action's `Record(**details)` and
    `base_class(**dump[, _object_id=title])`, the callee one whose own call takes any key
    (functools.partial of a plain class)."""
    import functools

    from executor_fakes import QuietQuery
    import velmor.cloud.services.actions.vault_listing as vault_listing
    from velmor.migration.executors.migration_runner import DefaultMigrationExecutor
    from velmor.mixins.lineage_support import LineageSupport

    record = types.SimpleNamespace(model_dump=lambda: dump, properties={})  # lists none of the dump's
    assert outcome(lambda: LineageSupport._create_table(record, skip_class_meta=True)) == outcome(
        lambda: [record.properties[name] for name in dict(**dump)["properties"]])

    callee = functools.partial(Plain)
    monkeypatch.setattr(vault_listing, "VaultListingDetails", callee)
    listing = vault_listing.VaultListingAction(lambda name, request: {"details": dump})
    assert outcome(lambda: listing.action("env")) == outcome(lambda: callee(**dict(dump)))

    schema = types.SimpleNamespace(title="Book", model_dump=lambda: dump)
    executor = DefaultMigrationExecutor(None)
    callee.objects = QuietQuery(None)  # none stored: created
    assert outcome(lambda: executor._save_class(callee, schema, "APP")) == outcome(
        lambda: callee(**dump, _object_id="Book"))
    callee.objects = QuietQuery(object())  # one stored: the dump alone, compared
    assert outcome(lambda: executor._save_class(callee, schema, "APP")) == outcome(lambda: callee(**dump))


def test_module_names_behind_a_key_that_is_not_text_are_looked_up_every_time():
    """A key of another type sharing the name's hash, ahead of it in the dict, is asked at every
    read in Python: neither the module's names nor a module's functions are kept then."""
    out = run_child("""
    import base64
    import velmor.cloud.services.actions.gate_drop as gate_drop

    class Key:
        def __init__(self, name):
            self.name, self.calls = name, 0

        def __hash__(self):
            return hash(self.name)

        def __eq__(self, other):
            self.calls += 1
            return False

    def put_ahead(namespace, name):
        key, value = Key(name), namespace.pop(name)
        namespace[key] = None
        namespace[name] = value
        key.calls = 0  # the insertion's own comparison
        return key

    action = gate_drop.GateDropAction(lambda name, request: None, credentials=b"x")
    action.action("env")
    in_module, in_base64 = put_ahead(vars(gate_drop), "base64"), put_ahead(vars(base64), "b64encode")
    for _ in range(3):
        before = in_module.calls, in_base64.calls
        action.action("env")
        print(in_module.calls - before[0], in_base64.calls - before[1])
    """)
    # A probe sequence may meet the key twice, as the dict's layout has it; the same at every read.
    first, *others = out.splitlines()
    assert "0" not in first.split() and others == [first, first]


def test_an_error_leaving_a_native_function_shows_it_in_the_traceback():
    import traceback

    import velmor.migration.executors.schema_runner as schema_runner
    from velmor_models.schemas.data_models.schema import ObjectSchema

    class Registry:
        def register_model(self, **kw):
            raise LookupError("refused")

    executor = schema_runner.StateMigrationExecutor(Registry())
    executor.buffer_class_migration("Book", ObjectSchema(title="Book"), "APP")
    with pytest.raises(LookupError) as caught:
        executor.flush_buffer()
    frames = [(frame.name, frame.filename) for frame in traceback.extract_tb(caught.value.__traceback__)]
    assert frames[1:] == [("StateMigrationExecutor.flush_buffer", schema_runner.__file__),
                          ("register_model", __file__)]
