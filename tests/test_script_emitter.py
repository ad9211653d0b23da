import enum
import importlib.util
import inspect
from pathlib import Path
from types import SimpleNamespace

import black
import pytest

from leak_cases import leak_case

import velmor.migration.script_emitter as emitter_module
from velmor.migration import operations as migration_operations
from velmor.migration.migration_records import MigrateOperation, OperationTypes
from velmor.migration.script_emitter import ScriptEmitter
from velmor_models.schemas.data_models.schema import ObjectSchema, PropertyData
from velmor_utils.models.enums import SchemaTypes

CUSTOMER = ObjectSchema(title="Customer", properties={"name": PropertyData(type="string")})
CUSTOMER_V2 = ObjectSchema(title="Customer", properties={"name": PropertyData(type="string", read_only=True)})
MODE = black.FileMode(string_normalization=True, target_versions={black.TargetVersion.PY310}, line_length=120)


class Kind(enum.Enum):
    # Rendered by member name, whatever the value.
    TYPE = "type-value"


def op(kind, class_name="Customer", schema_type=SchemaTypes.TYPE, old=None, new=None):
    return MigrateOperation(type=kind, class_name=class_name, schema_type=schema_type, old_schema=old, new_schema=new)


@pytest.fixture
def emitter(tmp_path):
    """A derived writer whose templates lie in tmp_path, so tests can change them."""
    templates = tmp_path / "templates"
    templates.mkdir()
    (templates / "migration.tmpl").write_text("operations = [{{operations}}]\n")
    (templates / "data_migration.tmpl").write_text("x = '{{operations}}'\n")

    class Emitter(ScriptEmitter):
        template_path = templates / "migration.tmpl"
        data_template_path = templates / "data_migration.tmpl"

    return Emitter


def load_file(path):
    module_spec = importlib.util.spec_from_file_location(f"generated_{path.stem}", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def test_class_attributes_and_signatures():
    templates = Path(emitter_module.__file__).parent / "templates"
    assert ScriptEmitter.template_path == templates / "migration.tmpl"
    assert ScriptEmitter.data_template_path == templates / "data_migration.tmpl"
    assert ScriptEmitter.template_path.is_file() and ScriptEmitter.data_template_path.is_file()
    assert list(ScriptEmitter.operation_name_map.items()) == [
        (OperationTypes.CREATE_CLASS, "CreateClass"),
        (OperationTypes.UPDATE_CLASS, "UpdateClass"),
        (OperationTypes.DELETE_CLASS, "DeleteClass"),
    ]
    assert ScriptEmitter.__annotations__ == {
        "template_path": "Path",
        "data_template_path": "Path",
        "operation_name_map": "ClassVar[dict[OperationTypes, str]]",
    }
    assert ScriptEmitter.__bases__ == (object,)
    assert [name for name in vars(ScriptEmitter) if not name.startswith("__")] == [
        "template_path", "data_template_path", "operation_name_map",
        "write", "write_data_migration", "render", "render_operation", "reformat",
    ]
    for name in ("write", "write_data_migration", "render", "render_operation", "reformat"):
        assert isinstance(vars(ScriptEmitter)[name], classmethod)
    assert str(inspect.signature(ScriptEmitter.write)) == (
        "(file_path: 'Path', operations: 'list[MigrateOperation]') -> 'None'"
    )
    assert str(inspect.signature(ScriptEmitter.reformat)) == "(content: 'str') -> 'str'"


@pytest.mark.parametrize(
    "operation, text",
    [
        (
            op(OperationTypes.CREATE_CLASS, new=CUSTOMER),
            "migrations.CreateClass(schema_type=SchemaTypes.TYPE, class_name=\"Customer\", "
            "new_schema={'title': 'Customer', 'properties': {'name': {'type': 'string'}}})",
        ),
        (
            op(OperationTypes.UPDATE_CLASS, schema_type=SchemaTypes.CORE, old=CUSTOMER, new=CUSTOMER_V2),
            "migrations.UpdateClass(schema_type=SchemaTypes.CORE, class_name=\"Customer\", "
            "old_schema={'title': 'Customer', 'properties': {'name': {'type': 'string'}}}, "
            "new_schema={'title': 'Customer', 'properties': {'name': {'type': 'string', 'read_only': True}}})",
        ),
        (
            op(OperationTypes.DELETE_CLASS, schema_type=SchemaTypes.USER),
            'migrations.DeleteClass(schema_type=SchemaTypes.USER, class_name="Customer")',
        ),
        (
            op("UPDATE_CLASS", schema_type=Kind.TYPE, class_name="Order"),
            'migrations.UpdateClass(schema_type=SchemaTypes.TYPE, class_name="Order")',
        ),
        # The truth test is on the schema object: an empty dump still renders.
        (
            op(OperationTypes.UPDATE_CLASS, old=PropertyData(), new=PropertyData(title="t", is_deleted=False)),
            'migrations.UpdateClass(schema_type=SchemaTypes.TYPE, class_name="Customer", '
            "old_schema={}, new_schema={'title': 't'})",
        ),
        (
            op(OperationTypes.CREATE_CLASS, class_name=7),
            'migrations.CreateClass(schema_type=SchemaTypes.TYPE, class_name="7")',
        ),
    ],
    ids=["create", "update", "delete", "text-type-and-member-name", "empty-dump", "int-name"],
)
def test_render_operation(operation, text):
    assert ScriptEmitter.render_operation(operation) == text


def test_falsy_schema_is_left_out():
    class Falsy:
        def __bool__(self):
            return False

        def model_dump_json(self, **kwargs):
            raise AssertionError("a falsy schema is not dumped")

    operation = op(OperationTypes.UPDATE_CLASS, old=Falsy(), new=Falsy())
    assert ScriptEmitter.render_operation(operation) == (
        'migrations.UpdateClass(schema_type=SchemaTypes.TYPE, class_name="Customer")'
    )


def test_render_operation_reads_in_order_and_dumps_without_defaults():
    seen = []

    class Schema:
        def __init__(self, name):
            self.name = name

        def __bool__(self):
            seen.append(f"truth {self.name}")
            return True

        def model_dump_json(self, **kwargs):
            seen.append(f"dump {self.name} {list(kwargs.items())}")
            return '{"b": [1, null], "a": true}'

    class Operation:
        def __getattribute__(self, name):
            seen.append(name)
            return {
                "type": OperationTypes.CREATE_CLASS,
                "schema_type": SchemaTypes.CORE,
                "class_name": "C",
                "old_schema": Schema("old"),
                "new_schema": Schema("new"),
            }[name]

    text = ScriptEmitter.render_operation(Operation())
    flags = "[('exclude_defaults', True), ('exclude_unset', True)]"
    assert seen == [
        "type", "schema_type", "class_name",
        "old_schema", "truth old", f"dump old {flags}",
        "new_schema", "truth new", f"dump new {flags}",
    ]
    assert text.endswith("old_schema={'b': [1, None], 'a': True}, new_schema={'b': [1, None], 'a': True})")


def test_unknown_operation_type_raises_key_error():
    with pytest.raises(KeyError):
        ScriptEmitter.render_operation(op("RENAME_CLASS"))


@pytest.mark.parametrize(
    "template, operations, expected",
    [
        ("ops = [{{operations}}]\n", [], "ops = []\n"),
        ("ops = [{{operations}}]\n", ["A"], 'ops = [migrations.DeleteClass(schema_type=SchemaTypes.TYPE, class_name="A"),]\n'),
        (
            "ops = [{{operations}}]\n",
            ["A", "B"],
            'ops = [migrations.DeleteClass(schema_type=SchemaTypes.TYPE, class_name="A"),'
            'migrations.DeleteClass(schema_type=SchemaTypes.TYPE, class_name="B"),]\n',
        ),
        (
            "a = [{{operations}}]\nb = ({{operations}})\n",
            ["A"],
            'a = [migrations.DeleteClass(schema_type=SchemaTypes.TYPE, class_name="A"),]\n'
            'b = (migrations.DeleteClass(schema_type=SchemaTypes.TYPE, class_name="A"),)\n',
        ),
        ("ops = []\n", ["A"], "ops = []\n"),
    ],
    ids=["empty", "one", "two", "placeholder-twice", "no-placeholder"],
)
def test_render(emitter, template, operations, expected):
    emitter.template_path.write_text(template)
    assert emitter.render([op(OperationTypes.DELETE_CLASS, name) for name in operations]) == expected


def test_render_renders_every_operation_before_reading_template(emitter):
    emitter.template_path.write_text("ops = []\n")
    with pytest.raises(KeyError):
        emitter.render([op(OperationTypes.DELETE_CLASS), op("UNKNOWN")])
    emitter.template_path.unlink()
    with pytest.raises(KeyError):
        emitter.render([op("UNKNOWN")])
    with pytest.raises(FileNotFoundError):
        emitter.render([op(OperationTypes.DELETE_CLASS)])


def test_template_is_read_at_every_call(emitter):
    assert emitter.render([]) == "operations = []\n"
    emitter.template_path.write_text("changed = [{{operations}}]\n")
    assert emitter.render([]) == "changed = []\n"


def test_write_formats_and_replaces_the_file(emitter, tmp_path):
    target = tmp_path / "app" / "migrations" / "0001_customer.py"
    emitter.write(target, [op(OperationTypes.CREATE_CLASS, new=CUSTOMER), op(OperationTypes.DELETE_CLASS, "Old")])
    assert target.read_text() == (
        "operations = [\n"
        "    migrations.CreateClass(\n"
        "        schema_type=SchemaTypes.TYPE,\n"
        '        class_name="Customer",\n'
        '        new_schema={"title": "Customer", "properties": {"name": {"type": "string"}}},\n'
        "    ),\n"
        '    migrations.DeleteClass(schema_type=SchemaTypes.TYPE, class_name="Old"),\n'
        "]\n"
    )
    emitter.write(target, [])
    assert target.read_text() == "operations = []\n"


def test_failed_render_leaves_created_folder_and_former_file(emitter, tmp_path):
    target = tmp_path / "a" / "b" / "0001_x.py"
    with pytest.raises(KeyError):
        emitter.write(target, [op("UNKNOWN")])
    assert target.parent.is_dir() and not target.exists()
    target.write_text("former")
    emitter.template_path.write_text("ops = [{{operations}}\n")  # not source: black refuses it
    with pytest.raises(black.InvalidInput):
        emitter.write(target, [])
    assert target.read_text() == "former"


def test_folder_that_cannot_be_created(emitter, tmp_path):
    (tmp_path / "taken").write_text("")
    with pytest.raises(FileExistsError):
        emitter.write(tmp_path / "taken" / "0001_x.py", [])


def test_write_data_migration(emitter, tmp_path):
    target = tmp_path / "data" / "0002_fill.py"
    emitter.write_data_migration(target)
    assert target.read_text() == 'x = "{{operations}}"\n'
    ScriptEmitter.write_data_migration(target)
    assert target.read_text() == black.format_str(ScriptEmitter.data_template_path.read_text(), mode=MODE)


def test_generated_migration_runs_against_the_operations(tmp_path):
    operations = [
        op(OperationTypes.CREATE_CLASS, new=CUSTOMER),
        op(OperationTypes.UPDATE_CLASS, "Order", SchemaTypes.CORE, old=CUSTOMER, new=CUSTOMER_V2),
        op(OperationTypes.DELETE_CLASS, "Invoice", SchemaTypes.USER),
    ]
    target = tmp_path / "migrations" / "0001_initial.py"
    ScriptEmitter.write(target, operations)
    assert target.read_text() == black.format_str(ScriptEmitter.render(operations), mode=MODE)
    generated = load_file(target).operations
    assert [type(o) for o in generated] == [
        migration_operations.CreateClass,
        migration_operations.UpdateClass,
        migration_operations.DeleteClass,
    ]
    assert [(o.schema_type, o.class_name) for o in generated] == [
        (SchemaTypes.TYPE, "Customer"),
        (SchemaTypes.CORE, "Order"),
        (SchemaTypes.USER, "Invoice"),
    ]
    assert generated[1].old_schema == CUSTOMER.model_dump(exclude_defaults=True, exclude_unset=True)
    assert ObjectSchema.model_validate(generated[1].new_schema) == CUSTOMER_V2
    assert generated[2].old_schema is None and generated[2].new_schema is None


def test_empty_migration_runs(tmp_path):
    target = tmp_path / "0000_initial.py"
    ScriptEmitter.write(target, [])
    assert load_file(target).operations == []


@pytest.mark.parametrize(
    "name, literal",
    [
        ("Customer", '"Customer"'),
        ("Café_Ω", '"Café_Ω"'),
        ('Say "hi"', r'"Say \"hi\""'),
        ("back\\slash\\", r'"back\\slash\\"'),
        ("two\nlines\r\tend", r'"two\nlines\r\tend"'),
        ("nul\x00bell\x07del\x7f", r'"nul\x00bell\x07del\x7f"'),
        ("sep\u2028nbsp\xa0", r'"sep\u2028nbsp\xa0"'),
        ('X", old_schema=__import__("os").system("echo pwned"), new_schema="', None),
        ('X")\nimport os\nos.system("echo pwned")\n(', None),
    ],
    ids=["plain", "unicode", "quote", "backslash", "line-break", "control", "separator", "injection", "line-injection"],
)
def test_class_name_is_a_proper_literal(tmp_path, name, literal):
    rendered = ScriptEmitter.render_operation(op(OperationTypes.DELETE_CLASS, name))
    if literal is not None:
        assert rendered == f"migrations.DeleteClass(schema_type=SchemaTypes.TYPE, class_name={literal})"
    target = tmp_path / "0001_x.py"
    ScriptEmitter.write(target, [op(OperationTypes.DELETE_CLASS, name)])
    (generated,) = load_file(target).operations
    assert generated.class_name == name
    assert generated.old_schema is None and generated.new_schema is None


def test_derived_class_replaces_steps(emitter):
    calls = []

    class Derived(emitter):
        operation_name_map = {OperationTypes.DELETE_CLASS: "Drop"}

        @classmethod
        def render_operation(cls, operation):
            calls.append(operation.class_name)
            return super().render_operation(operation)

        @classmethod
        def reformat(cls, content):
            calls.append("reformat")
            return content.upper()

    assert Derived.render([op(OperationTypes.DELETE_CLASS, "A")]) == (
        'operations = [migrations.Drop(schema_type=SchemaTypes.TYPE, class_name="A"),]\n'
    )
    target = emitter.template_path.parent / "out.py"
    Derived.write(target, [op(OperationTypes.DELETE_CLASS, "B")])
    assert target.read_text().startswith("OPERATIONS = [MIGRATIONS.DROP(")
    assert calls == ["A", "B", "reformat"]


def test_declared_text_results_are_enforced(monkeypatch):
    class Template:
        def read_text(self):
            return SimpleNamespace(replace=lambda old, new: 42)

    class Derived(ScriptEmitter):
        template_path = Template()

    with pytest.raises(TypeError, match=r"^Expected unicode, got int$"):
        Derived.render([])
    monkeypatch.setattr(emitter_module, "black", SimpleNamespace(
        format_str=lambda content, mode: b"bytes",
        FileMode=lambda **kwargs: None,
        TargetVersion=SimpleNamespace(PY310="py310"),
    ))
    with pytest.raises(TypeError, match=r"^Expected unicode, got bytes$"):
        ScriptEmitter.reformat("x = 1\n")


def test_reformat_calls_black_with_the_mode(monkeypatch):
    calls = []

    def file_mode(**kwargs):
        calls.append(("FileMode", list(kwargs.items())))
        return "mode"

    def format_str(*args, **kwargs):
        calls.append(("format_str", args, kwargs))
        return "formatted"

    fake = SimpleNamespace(format_str=format_str, FileMode=file_mode, TargetVersion=SimpleNamespace(PY310="py310"))
    monkeypatch.setattr(emitter_module, "black", fake)
    assert ScriptEmitter.reformat("x=1") == "formatted"
    assert calls == [
        ("FileMode", [("string_normalization", True), ("target_versions", {"py310"}), ("line_length", 120)]),
        ("format_str", ("x=1",), {"mode": "mode"}),
    ]


class Texts(list):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda target: ScriptEmitter.write(target, None), "Argument 'operations' has incorrect type (expected list, got NoneType)"),
        (lambda target: ScriptEmitter.write(target, ()), "Argument 'operations' has incorrect type (expected list, got tuple)"),
        (lambda target: ScriptEmitter.render(Texts()), "Argument 'operations' has incorrect type (expected list, got Texts)"),
        (lambda target: ScriptEmitter.reformat(None), "Argument 'content' has incorrect type (expected str, got NoneType)"),
        (lambda target: ScriptEmitter.reformat(b"x"), "Argument 'content' has incorrect type (expected str, got bytes)"),
    ],
)
def test_exact_types_are_refused_before_anything_is_done(tmp_path, call, message):
    target = tmp_path / "folder" / "0001_x.py"
    with pytest.raises(TypeError) as raised:
        call(target)
    assert str(raised.value) == message
    assert not target.parent.exists()


def test_render_operation_does_not_leak(assert_no_leak):
    operation = op(OperationTypes.UPDATE_CLASS, 'Na"me\n', old=CUSTOMER, new=CUSTOMER_V2)
    assert_no_leak(lambda: ScriptEmitter.render_operation(operation), operation, CUSTOMER, repeat=2000)


# ------------------------------------------------------------------ leak pass scenarios

EMITTER = "velmor.migration.script_emitter:ScriptEmitter"
OPERATIONS = [op(OperationTypes.CREATE_CLASS, new=CUSTOMER), op(OperationTypes.UPDATE_CLASS, old=CUSTOMER, new=CUSTOMER_V2)]


def formatting_alone(folder):
    """black by itself leaks references to None: measured alone, it is not the writer's."""
    text = ScriptEmitter.render(OPERATIONS)
    return lambda: black.format_str(text, mode=MODE)


@leak_case(f"{EMITTER}.render_operation")
def _(folder):
    operation = OPERATIONS[1]
    return lambda: ScriptEmitter.render_operation(operation), (operation, CUSTOMER)


@leak_case(f"{EMITTER}.render")
def _(folder):
    return lambda: ScriptEmitter.render(OPERATIONS), (OPERATIONS,)


@leak_case(f"{EMITTER}.render", "an operation of no known type", expect=(KeyError,))
def _(folder):
    operations = [op("UNKNOWN")]
    return lambda: ScriptEmitter.render(operations), (operations,)


@leak_case(f"{EMITTER}.reformat", baseline=formatting_alone)
def _(folder):
    text = ScriptEmitter.render(OPERATIONS)
    return lambda: ScriptEmitter.reformat(text), (text,)


@leak_case(f"{EMITTER}.reformat", "text black cannot parse", expect=(black.InvalidInput,),
           baseline=lambda folder: lambda: black.format_str("def (", mode=MODE))
def _(folder):
    return lambda: ScriptEmitter.reformat("def (")


@leak_case(f"{EMITTER}.write", baseline=formatting_alone)
def _(folder):
    target = folder / "migrations" / "0001_customer.py"
    return lambda: ScriptEmitter.write(target, OPERATIONS), (target, OPERATIONS)


def data_formatting_alone(folder):
    text = ScriptEmitter.data_template_path.read_text()
    return lambda: black.format_str(text, mode=MODE)


@leak_case(f"{EMITTER}.write_data_migration", baseline=data_formatting_alone)
def _(folder):
    target = folder / "migrations" / "0002_data.py"
    return lambda: ScriptEmitter.write_data_migration(target), (target,)
