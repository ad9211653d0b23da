"""Evaluation order of calls written in the module sources. Python looks a method up before it
evaluates the call's arguments, and evaluates the callee, then the arguments left to right; C++
evaluates a function's arguments before its body, in no specified order. So `call_method(obj,
"name"_n, <expression>)` would read the expression before the method, and `call(f(), g())` reads
f() and g() in either order. Such a call is refused here unless what it evaluates late reads
nothing: a local, a parameter of the body (`c[1]`, `c.self()`), a literal, an interned name."""

import functools
import importlib
import importlib.machinery
import importlib.util
import itertools
import pathlib
import re
import sys
import types
from pathlib import PurePosixPath

import pytest

from executor_fakes import QuietQuery, QuietRecord, QuietRegistry, quiet_model
from velmor_utils.models.data_models.address import Address

SOURCES = pathlib.Path(__file__).resolve().parent.parent / "src" / "velmor"

TOKEN = re.compile(r"""
    (?P<skip>\s+|//[^\n]*|/\*.*?\*/)
  | (?P<directive>\#(?:[^\n\\]|\\.)*)
  | (?P<str>"(?:[^"\\\n]|\\.)*"\w*|'(?:[^'\\\n]|\\.)*')
  | (?P<num>\.?\d[\w.]*)
  | (?P<name>[A-Za-z_]\w*)
  | (?P<op>::|->|&&|\|\||==|!=|<=|>=|.)
""", re.VERBOSE | re.DOTALL)


def tokenize(text):
    """(kind, text, line) of each token; comments and preprocessor lines dropped."""
    tokens, line = [], 1
    for m in TOKEN.finditer(text):
        if m.lastgroup not in ("skip", "directive"):
            tokens.append((m.lastgroup, m.group(), line))
        line += m.group().count("\n")
    return tokens


CLOSING = {"(": ")", "[": "]", "{": "}"}


def closing(tokens, i):
    """Index of the bracket that closes tokens[i]; template brackets (a name followed by `<` whose
    `>` is followed by `(`, `::` or `{`) are stepped over as one."""
    stack = [CLOSING[tokens[i][1]]]
    i += 1
    while stack:
        text = tokens[i][1]
        if text in CLOSING:
            stack.append(CLOSING[text])
        elif text == stack[-1]:
            stack.pop()
        elif text == "<" and tokens[i - 1][0] == "name":
            i = template_end(tokens, i)
        i += 1
    return i - 1


def template_end(tokens, i):
    """Index of the `>` closing the template arguments that open at tokens[i], or i itself when
    the `<` is a comparison."""
    depth, j = 0, i
    while j < len(tokens):
        text = tokens[j][1]
        if text == "<":
            depth += 1
        elif text == ">":
            depth -= 1
            if depth == 0:
                following = tokens[j + 1][1] if j + 1 < len(tokens) else ""
                return j if following in ("(", "::", "{") else i
        elif text in (";", "{", "}", ")", "]"):
            return i
        elif text in CLOSING:
            j = closing(tokens, j)
        j += 1
    return i


def arguments(tokens, open_paren):
    """The argument token lists of the call whose `(` is at open_paren, and the index of its `)`."""
    end = closing(tokens, open_paren)
    args, current, i = [], [], open_paren + 1
    while i < end:
        kind, text, _ = tokens[i]
        if text == ",":
            args.append(current)
            current = []
        elif text in CLOSING or (text == "<" and i > 0 and tokens[i - 1][0] == "name"):
            stop = closing(tokens, i) if text in CLOSING else template_end(tokens, i)
            current.extend(tokens[i:stop + 1])
            i = stop
        else:
            current.append(tokens[i])
        i += 1
    if current:
        args.append(current)
    return args, end


# Runtime objects made without running Python code, when what they are given reads nothing either.
PURE_MAKERS = {"none", "dict", "list", "tuple", "str", "handle", "make_tuple", "bool_"}
OPERATORS = {"?", ":", "!", "&&", "||", "==", "!=", "<", ">", "<=", ">=", "+", "-"}


def reads_nothing(tokens):
    """Whether an argument's evaluation can run no Python code and read nothing that Python code
    may change: locals, parameters, literals and interned names, joined by plain operators."""
    if len(tokens) >= 2 and tokens[0][0] == "str" and tokens[0][1].endswith("_kw") and tokens[1][1] == "=":
        tokens = tokens[2:]  # "keyword"_kw = value
    i = 0
    while i < len(tokens):
        kind, text, _ = tokens[i]
        after = [following for _, following, _ in tokens[i + 1:i + 5]]
        if kind in ("str", "name") and after == [".", "handle", "(", ")"]:
            i += 5  # "x"_n.handle(), name.handle()
        elif text == "c" and after == [".", "self", "(", ")"]:
            i += 5
        elif text in OPERATORS or kind == "num" or (kind == "str" and after[:1] != ["."]):
            i += 1
        elif kind == "name" and after[:1] not in (["("], ["."], ["->"], ["::"], ["["], ["<"]):
            i += 1  # a local
        elif kind == "name" and after[:1] == ["["] and (text == "c" or (after[2:3] == ["]"]
                                                                       and tokens[i + 2][0] == "num")):
            end = closing(tokens, i + 1)  # c[1], parts[0]
            if not reads_nothing(tokens[i + 2:end]):
                return False
            i = end + 1
        elif text == "py" and after[:1] == ["::"] and len(after) > 2 and after[1] in PURE_MAKERS and after[2] == "(":
            args, end = arguments(tokens, i + 3)
            if not all(reads_nothing(arg) for arg in args):
                return False
            i = end + 1
        elif text == "(":
            end = closing(tokens, i)
            if not reads_nothing(tokens[i + 1:end]):
                return False
            i = end + 1
        else:
            return False
    return True


def is_call_of(tokens, i, names):
    """Whether tokens[i] names one of `names` called here (not declared, not a member of something
    else): followed by `(`, preceded by neither a type nor `.`."""
    kind, text, _ = tokens[i]
    if kind != "name" or text not in names or i + 1 >= len(tokens) or tokens[i + 1][1] != "(":
        return False
    before = tokens[i - 1] if i > 0 else ("op", ";", 0)
    if before[1] in (".", "->"):
        return False
    if before[1] == "::":
        return i >= 2 and tokens[i - 2][1] == "rt"
    return before[0] != "name" or before[1] in ("return", "else", "case", "throw")


CALLS = {"call", "call_unpacked", "call_with_kwargs"}


def misordered_calls(source):
    """(line, message) of each call in a C++ source whose evaluation order differs from Python's."""
    tokens = tokenize(source)
    methods = {tokens[i + 1][1] for i, (_, word, _) in enumerate(tokens[:-2])
               if word == "Method" and tokens[i + 1][0] == "name" and tokens[i + 2][1] in ("(", "{")}
    found = []
    for i, (kind, text, line) in enumerate(tokens):
        if is_call_of(tokens, i, {"call_method"}):
            args, _ = arguments(tokens, i + 1)
            if not all(reads_nothing(arg) for arg in args[2:]):
                found.append((line, "call_method evaluates an argument before the method is looked up"))
        elif is_call_of(tokens, i, CALLS):
            args, _ = arguments(tokens, i + 1)
            if sum(not reads_nothing(arg) for arg in args) > 1:
                found.append((line, f"{text}: callee and arguments evaluated in no specified order"))
        elif is_call_of(tokens, i, methods | {"Method"}):
            args, end = arguments(tokens, i + 1)
            if text == "Method":  # Method(obj, "name"_n)(args...)
                if end + 1 >= len(tokens) or tokens[end + 1][1] != "(":
                    continue
                args, _ = arguments(tokens, end + 1)
            if sum(not reads_nothing(arg) for arg in args) > 1:
                found.append((line, f"{text}(...): arguments evaluated in no specified order"))
    return found


def test_module_sources_call_in_python_order():
    sources = sorted(SOURCES.rglob("*.cpp")) + sorted(SOURCES.rglob("*.hpp"))
    assert sources
    found = [f"{source.relative_to(SOURCES.parent.parent)}:{line}: {message}"
             for source in sources for line, message in misordered_calls(source.read_text())]
    assert not found, "\n".join(found)


@pytest.mark.parametrize("source, refused", [
    ('call_method(obj, "m"_n, a, "k"_kw = Py_True, c[1], c.self(), "x"_n.handle(), py::none())', False),
    ('call_method(getattr(obj, "x"_n), "m"_n, parts[0], py::make_tuple(a, py::str("t")))', False),
    ('call_method(obj, "m"_n, nullable ? Py_True : Py_False)', False),
    ('call_method(obj, "m"_n, global("X"_n))', True),
    ('call_method(obj, "m"_n, "k"_kw = member<"Versions", "LATEST">())', True),
    ('call_method(obj, "m"_n, a, row.ptr())', True),
    ('call_method(obj, "m"_n, py::make_tuple(a, member<"A", "B">()))', True),
    ('call_method(obj, "m"_n, row[key])', True),
    ('rt::call_method(obj, "m"_n, f(a))', True),
    ('call(global("f"_n), a, c[2])', False),
    ('call(f, getattr(a, "x"_n), "k"_kw = b)', False),
    ('call(global("f"_n), getattr(a, "x"_n))', True),
    ('call(f, a, "k"_kw = getattr(a, "x"_n), "j"_kw = global("y"_n))', True),
    ('call_unpacked(global("X"_n), call_method(a, "d"_n))', True),
    ('Method m(obj, "m"_n); m(getattr(a, "x"_n), b);', False),
    ('Method m(obj, "m"_n); m(getattr(a, "x"_n), global("y"_n));', True),
    ('Method m{obj, "m"_n}; x = m("k"_kw = f(), "j"_kw = g());', True),
    ('Method(obj, "m"_n)(f(a));', False),
    ('Method(obj, "m"_n)(f(a), g(b));', True),
    ('static py::object m(Call& c, py::handle x) {} Method m(obj, "m"_n);', False),
    ('obj.call(f(), g()); other::call_method(a, "m"_n, f());', False),
    ('// call_method(obj, "m"_n, f())\n/* call(f(), g()) */ x = "call(f(), g())";', False),
])
def test_what_the_order_check_refuses(source, refused):
    assert bool(misordered_calls(source)) == refused


def test_the_order_check_names_the_line():
    assert misordered_calls('a;\n\nx = call_method(obj,\n "m"_n, f());\n') == [
        (3, "call_method evaluates an argument before the method is looked up")]


# ------------------------------------------------------------------ the order a module's calls run in
#
# Each scenario runs one operation on the native module and on its plain-Python twin
# (benchmarks/twins) against stand-ins that change a module name, or the configuration, while an
# outside lookup or call runs; what the operation then used shows the order it evaluated things in.

TWINS = pathlib.Path(__file__).resolve().parent.parent / "benchmarks" / "twins"
NATIVE = {
    "migration_runner": "velmor.migration.executors.migration_runner",
    "schema_runner": "velmor.migration.executors.schema_runner",
    "lineage_support": "velmor.mixins.lineage_support",
    "history_ledger": "velmor.migration.history_ledger",
    "model_sources": "velmor.migration.model_sources",
    "script_emitter": "velmor.migration.script_emitter",
    "script_scanner": "velmor.migration.script_scanner",
    "rollout_start": "velmor.cloud.services.actions.rollout_start",
}


def twin(short):
    """The plain-Python twin of a module, imported from benchmarks/twins as the package `twins`."""
    if "twins" not in sys.modules:
        package = importlib.util.module_from_spec(importlib.machinery.ModuleSpec("twins", None, is_package=True))
        package.__path__ = [str(TWINS)]
        sys.modules["twins"] = package
    return importlib.import_module(f"twins.{short}")


class Stop(Exception):
    """Ends an operation once what a scenario watches has happened."""


def rebinding(monkeypatch, module, name, make):
    """A function that binds module.<name> to make(1), then make(2), ...; undone after the test."""
    monkeypatch.setattr(module, name, getattr(module, name))
    count = itertools.count(1)
    return lambda: setattr(module, name, make(next(count)))


def looked_up(base, method, then, result=Stop):
    """A subclass of `base` whose lookup of `method` first runs then(); the method found records
    its arguments in the class's `calls` and returns `result` (raises Stop by default)."""
    calls = []

    def called(*args, **kwargs):
        calls.append((args, list(kwargs.items())))
        if result is Stop:
            raise Stop
        return result

    class LookedUp(base):
        def __getattribute__(self, name):
            if name == method:
                then()
                return called
            return super().__getattribute__(name)

    LookedUp.calls = calls
    return LookedUp


def until_stop(operation, *args, **kwargs):
    try:
        return operation(*args, **kwargs)
    except Stop:
        return "stopped"


class Members:
    """An enumeration put in place of another: every member is its name and the stand-in's number."""

    def __init__(self, number):
        self.number = number

    def __getattr__(self, member):
        return f"{member} {self.number}"


def alias(number):
    return f"alias {number}"


def registry_of(objects):
    """A registry whose every model has `objects` as its query root."""
    registry = QuietRegistry()
    registry.get_model = lambda name: types.SimpleNamespace(objects=objects)
    return registry


def state_flush(module, objects):
    registry = registry_of(objects)
    executor = module.StateMigrationExecutor(registry)
    executor.update_class(None, "Book", types.SimpleNamespace(meta_class="ClassObject"), "CORE")
    until_stop(executor.flush_buffer)


def migrate_history(module, objects):
    registry = registry_of(objects)
    until_stop(module.DefaultMigrationExecutor(registry)._migrate_historical_data, registry, "Book", "v0", "v1")


def using_watched(run):
    """A case of `run(module, query)` whose `using` lookup rebinds LAKEHOUSE_DB_ALIAS."""
    def case(module, monkeypatch):
        query = looked_up(object, "using", rebinding(monkeypatch, module, "LAKEHOUSE_DB_ALIAS", alias))()
        run(module, query)
        return query.calls
    return case


def filter_watched(run):
    """A case of `run(module, objects)` whose query's `filter` lookup rebinds Versions."""
    def case(module, monkeypatch):
        query = looked_up(object, "filter", rebinding(monkeypatch, module, "Versions", Members))()
        run(module, types.SimpleNamespace(using=lambda alias: query))
        return query.calls
    return case


flush_using, flush_filter = using_watched(state_flush), filter_watched(state_flush)
history_using, history_filter = using_watched(migrate_history), filter_watched(migrate_history)


def history_update(module, monkeypatch):
    """The stored record's extra fields are gathered after data.update is looked up."""
    events = []

    class Data(dict):
        def __getattribute__(self, name):
            if name == "update":
                events.append("update looked up")
            return super().__getattribute__(name)

    class Extra(dict):
        def items(self):
            events.append("extra fields read")
            return super().items()

    class Executor(module.DefaultMigrationExecutor):
        def _clean_data(self, model_class, data):
            return Data()

    record = QuietRecord(a=1)
    record.__pydantic_extra__ = Extra(extra=2)
    registry = QuietRegistry({"Book": quiet_model("Book", [record])})
    Executor(registry)._migrate_historical_data(registry, "Book", "v0", "v1")
    return events


def delete_resolve(module, monkeypatch):
    executor = looked_up(module.DefaultMigrationExecutor, "_resolve_base_class_name",
                         rebinding(monkeypatch, module, "MetaClasses", Members))(QuietRegistry())
    until_stop(executor.delete_class, None, "Book", "CORE")
    return executor.calls


def delete_get(module, monkeypatch):
    query = looked_up(object, "get", rebinding(monkeypatch, module, "Versions", Members))()
    registry = registry_of(query)
    until_stop(module.DefaultMigrationExecutor(registry).delete_class, registry, "Book", "CORE")
    return query.calls


def register_schemas_using(module, monkeypatch):
    """Both queries, of the class records and of the class-meta records."""
    query = looked_up(object, "using", rebinding(monkeypatch, module, "LAKEHOUSE_DB_ALIAS", alias),
                      result=QuietQuery([]))()
    module.DefaultMigrationExecutor(registry_of(query)).register_schemas()
    return query.calls


def register_schemas_reference(module, monkeypatch):
    loader = looked_up(object, "load_reference", rebinding(monkeypatch, module, "LAKEHOUSE_DB_ALIAS", alias))
    monkeypatch.setattr(module, "ReferenceLoader", lambda reference: loader())
    meta = QuietRecord()
    meta.metadata.class_meta_schema_reference = "reference"
    models = {"Object": quiet_model("Object", []), "ClassObjectMeta": quiet_model("ClassObjectMeta", [meta])}
    until_stop(module.DefaultMigrationExecutor(QuietRegistry(models)).register_schemas)
    return loader.calls


def clean_data(module, monkeypatch):
    """The stored value is read after validate_python is looked up (which here changes it)."""
    data, validated = {"a": "stored"}, []

    class Adapter:
        def __init__(self, annotation):
            pass

        def __getattr__(self, name):
            data["a"] = "changed"
            return validated.append

    monkeypatch.setattr(module, "TypeAdapter", Adapter)
    model = types.SimpleNamespace(model_fields={"a": types.SimpleNamespace(annotation=int)})
    return validated, module.DefaultMigrationExecutor(QuietRegistry())._clean_data(model, data)


def save_class_dumps(module, monkeypatch):
    """json.dumps is looked up before the stored record's dump is made (which here rebinds json)."""
    rebind = rebinding(monkeypatch, module, "json",
                       lambda n: types.SimpleNamespace(dumps=lambda value, **options: f"json {n}"))

    class Stored:
        def model_dump(self):
            rebind()
            return {"a": 1}

    class Model:
        objects = QuietQuery(Stored())

        def __init__(self, **data):
            self.data = data

        def model_dump(self):
            return self.data

    schema = types.SimpleNamespace(title="Book", model_dump=lambda: {"a": 1})
    return module.DefaultMigrationExecutor(QuietRegistry())._save_class(Model, schema, "CORE").action.value


def class_manager_importing(module, monkeypatch, result=Stop):
    return looked_up(object, "import_model_class", rebinding(monkeypatch, module, "SchemaTypes", Members), result)


def init_versions_import(module, monkeypatch):
    manager = class_manager_importing(module, monkeypatch, result=quiet_model("Model", []))
    monkeypatch.setattr(module, "ClassManager", manager)
    module.LineageSupport.init_class_versions()
    return manager.calls


def init_versions_using(module, monkeypatch):
    query = looked_up(object, "using", rebinding(monkeypatch, module, "LAKEHOUSE_DB_ALIAS", alias),
                      result=QuietQuery([]))()
    model = types.SimpleNamespace(objects=query)
    monkeypatch.setattr(module, "ClassManager", lambda: types.SimpleNamespace(import_model_class=lambda *a: model))
    module.LineageSupport.init_class_versions()
    return query.calls


def create_table_import(module, monkeypatch):
    manager = class_manager_importing(module, monkeypatch)
    monkeypatch.setattr(module, "ClassManager", manager)
    until_stop(module.LineageSupport._create_table, types.SimpleNamespace())
    return manager.calls


def enriched_schemas(module, monkeypatch):
    class Loader(looked_up(module.JsonClassSchemaLoader, "_load_schemas",
                           rebinding(monkeypatch, module, "TYPE_SCHEMAS_PATH", lambda n: f"type schemas {n}"),
                           result=[])):
        def _load_contrib_schemas(self):
            return []

        def enrich_configs(self, **groups):
            return [], [], [], []

    Loader("root")._enriched_user_schemas()
    return Loader.calls[0]


def contrib_schemas(module, monkeypatch):
    monkeypatch.setattr(module, "settings", types.SimpleNamespace(CONTRIBS=["velmor.configs.models"]))
    loader = looked_up(module.JsonClassSchemaLoader, "_load_schemas",
                       rebinding(monkeypatch, module, "Path", lambda n: lambda file: PurePosixPath(f"/path-{n}/m.py")),
                       result=[])
    loader("root")._load_contrib_schemas()
    return loader.calls


def black_of(number):
    return types.SimpleNamespace(FileMode=lambda **options: None, TargetVersion=types.SimpleNamespace(PY310=None),
                                 format_str=lambda content, mode: f"black {number}")


class File:
    parent = types.SimpleNamespace(mkdir=lambda **options: None)


def write(module, monkeypatch, data=False):
    """The file's write_text is looked up before the text is laid out (by the module's black)."""
    file = looked_up(File, "write_text", rebinding(monkeypatch, module, "black", black_of), result=None)()

    class Emitter(module.ScriptEmitter):
        template_path = data_template_path = types.SimpleNamespace(read_text=lambda: "{{operations}}")

    if data:
        Emitter.write_data_migration(file)
    else:
        Emitter.write(file, [])
    return file.calls


def reformat(module, monkeypatch):
    """black.format_str is read after the mode is made (which here rebinds black)."""
    rebind = rebinding(monkeypatch, module, "black", black_of)
    monkeypatch.setattr(module, "black", types.SimpleNamespace(
        FileMode=lambda **options: rebind(), TargetVersion=types.SimpleNamespace(PY310=None),
        format_str=lambda content, mode: "black as it was"))
    return module.ScriptEmitter.reformat("x = 1")


def printable_schema(module, monkeypatch):
    """json.loads is looked up before the schema's dump is made (which here rebinds json)."""
    rebind = rebinding(monkeypatch, module, "json", lambda n: types.SimpleNamespace(loads=lambda text: f"json {n}"))

    class Schema:
        def model_dump_json(self, **options):
            rebind()
            return '{"a": 1}'

    operation = types.SimpleNamespace(type=module.OperationTypes.CREATE_CLASS, class_name="Book",
                                      schema_type=types.SimpleNamespace(name="CORE"), old_schema=Schema(),
                                      new_schema=None)
    return module.ScriptEmitter.render_operation(operation)


def scanned_records(module, monkeypatch):
    """MigrationFile is read before the scanner's own attributes given to it."""
    rebind = rebinding(monkeypatch, module, "MigrationFile", lambda n: lambda **fields: f"record {n}")

    class Scanner(module.ScriptScanner):
        @property
        def _module_type(self):
            rebind()
            return "APP"

        @_module_type.setter
        def _module_type(self, value):
            pass

    entry = types.SimpleNamespace(is_file=lambda: True, suffix=".py", stem="0001_step")
    folder = types.SimpleNamespace(exists=lambda: True, iterdir=lambda: [entry])
    return [type(record).__name__ for record in Scanner(folder, "APP")]


class Ledger:
    """A store of `module` whose configuration and connections are stand-ins; every lookup of
    get_connection renames both connections (lake 1, repo 1, lake 2, ...)."""

    def __init__(self, module, rows=()):
        resources = types.SimpleNamespace(lakehouse="lake", repository=types.SimpleNamespace(default="repo"))
        self.names = names = []
        renamed = itertools.count(1)

        class Connections:
            def __getattribute__(self, name):
                if name == "get_connection":
                    number = next(renamed)
                    resources.lakehouse, resources.repository.default = f"lake {number}", f"repo {number}"
                return super().__getattribute__(name)

            def get_connection(self, name):
                names.append(name)
                return types.SimpleNamespace(put=lambda **kw: None, insert=lambda **kw: None,
                                             delete=lambda address: None, query=lambda **kw: list(rows))

        class Store(module.HistoryLedger):
            def __init__(self):
                self._velmor_config = types.SimpleNamespace(resources_config=resources)
                self._connections_manager = Connections()

            @staticmethod
            def _build_migration_data(migration):
                return {}

            @classmethod
            def _build_migration_metadata(cls, migration, object_id=None):
                return "address", {}

        self.store = Store()


STORED = types.SimpleNamespace(model_copy=lambda update: "copy", object_id="id", object_version="v1")


def save_connections(module, monkeypatch):
    ledger = Ledger(module)
    ledger.store.save_migration(types.SimpleNamespace())
    return ledger.names


def delete_connections(module, monkeypatch):
    ledger = Ledger(module)
    ledger.store.delete_migration(types.SimpleNamespace(stored_address=STORED))
    return ledger.names


def fetched_records(module, monkeypatch):
    """MigrationFile is read after the row's values (whose read here rebinds it)."""
    rebind = rebinding(monkeypatch, module, "MigrationFile", lambda n: lambda **fields: f"record {n}")

    class Row(dict):
        def __getitem__(self, key):
            if key == "migration_name":
                rebind()
            return super().__getitem__(key)

    row = Row(number=1, migration_name="0001_step.py", module_type="APP", module_name=None, applied_at=None,
              _metadata={"address": Address.from_string("resource#Migration").model_dump()})
    return Ledger(module, [row]).store.fetch_migrations()


class Deploy:
    """An action of `module` that sends without asking; what it sends and prints is recorded."""

    def __init__(self, module, base=None):
        self.sent, self.events = sent, events = [], []

        class Action(base or module.RolloutStartAction):
            def _credentials_data(self):
                return b"credentials"

            def _print(self, message):
                events.append("printed")

        self.action = Action(lambda name, request: sent.append(request) or {"details": {}})


def archive_encoding(module, monkeypatch):
    """base64.b64encode is looked up before the archive is read (which here rebinds base64)."""
    rebind = rebinding(monkeypatch, module, "base64",
                       lambda n: types.SimpleNamespace(b64encode=lambda data: f"base64 {n}".encode()))

    class Archive:
        def __enter__(self):
            return self

        def __exit__(self, *error):
            return None

        def read(self):
            rebind()
            return b"zip"

    monkeypatch.setattr(module, "open", lambda name, mode: Archive(), raising=False)
    monkeypatch.setattr(module, "shutil", types.SimpleNamespace(copytree=lambda *a: None, copy=lambda *a: None,
                                                                make_archive=lambda *a: None))
    deploy = Deploy(module)
    deploy.action.action("docker", "delta", "dev", no_input=True)
    [request] = deploy.sent
    return request["zip_archive"], request["data"]


def deploy_address(module, monkeypatch):
    """_print is looked up before the address is written into the message."""
    events = []

    class Address:
        def __bool__(self):
            return True

        def __format__(self, format_text):
            events.append("address formatted")
            return "https://app.test/"

    monkeypatch.setattr(module, "DeployResponse", lambda **details: types.SimpleNamespace(domain_url=Address()))
    deploy = Deploy(module, looked_up(module.RolloutStartAction, "_print", lambda: events.append("_print looked up"),
                                      result=None))
    deploy.action._redeploy({})
    return events


@pytest.mark.usefixtures("clean_framework_state")
@pytest.mark.parametrize("short, scenario, expected", [
    ("schema_runner", flush_using, [(("alias 1",), [])]),
    ("schema_runner", flush_filter, [((), [("_address__class_version", "ALL 1"), ("_address__object_id", "Book"),
                                          ("_address__object_version", "ALL 1")])]),
    ("migration_runner", history_using, [(("alias 1",), [])]),
    ("migration_runner", history_filter, [((), [("_address__class_version", "v0"),
                                                ("_address__object_version", "LATEST 1"),
                                                ("_metadata__is_deleted", False)])]),
    ("migration_runner", history_update, ["update looked up", "extra fields read"]),
    ("migration_runner", delete_resolve, [(("Book",), [("meta_class", "CLASS_OBJECT 1")])]),
    ("migration_runner", delete_get, [((), [("_address__object_id", "Book"),
                                            ("_address__object_version", "LATEST 1")])]),
    ("migration_runner", register_schemas_using, [(("alias 1",), []), (("alias 2",), [])]),
    ("migration_runner", register_schemas_reference, [((), [("using", "alias 1")])]),
    ("migration_runner", clean_data, (["changed"], {"a": "changed"})),
    ("migration_runner", save_class_dumps, "NO_ACTION"),
    ("lineage_support", init_versions_import, [(("Object", "TYPE 1"), []), (("ClassObject", "CORE 2"), [])]),
    ("lineage_support", init_versions_using, [(("alias 1",), []), (("alias 2",), [])]),
    ("lineage_support", create_table_import, [(("ClassObjectMeta", "CORE 1"), [])]),
    ("model_sources", enriched_schemas, (("type schemas 1",), [])),
    ("model_sources", contrib_schemas, [((PurePosixPath("/path-1/models"),), [])]),
    ("script_emitter", write, [(("black 1",), [])]),
    ("script_emitter", functools.partial(write, data=True), [(("black 1",), [])]),
    ("script_emitter", reformat, "black 1"),
    ("script_emitter", printable_schema,
     "migrations.CreateClass(schema_type=SchemaTypes.CORE, class_name=\"Book\", old_schema={'a': 1})"),
    ("script_scanner", scanned_records, ["MigrationFile"]),
    ("history_ledger", save_connections, ["lake 1", "repo 2"]),
    ("history_ledger", delete_connections, ["lake 1", "repo 2"]),
    ("history_ledger", fetched_records, ["record 1"]),
    ("rollout_start", archive_encoding, ("emlw", "base64 1")),
    ("rollout_start", deploy_address, ["_print looked up", "_print looked up", "address formatted"]),
], ids=lambda value: getattr(value, "__name__", None) or getattr(getattr(value, "func", None), "__name__", None))
def test_outside_code_sees_the_order_python_evaluates_in(monkeypatch, tmp_path, short, scenario, expected):
    """A method is looked up before its arguments are evaluated, a callee before its arguments,
    arguments left to right, statements in turn: what the native module used is what its twin used."""
    monkeypatch.chdir(tmp_path)
    assert scenario(importlib.import_module(NATIVE[short]), monkeypatch) == expected
    assert scenario(twin(short), monkeypatch) == expected
