import collections.abc
import inspect
import json
import sys
from pathlib import Path

import pytest

from leak_cases import leak_case

import velmor.migration.model_sources as sources_module
from velmor.configs.main import settings
from velmor.migration.migration_records import ClassSchema, ModuleTypes
from velmor.migration.model_sources import BaseClassSchemaLoader, JsonClassSchemaLoader
from velmor_models.schemas.data_models.schema import ObjectSchema
from velmor_models.schemas.manager import BuildSchemasManager
from velmor_models.schemas.mixins.enrich_schemas_mixin import EnrichSchemasMixin


def write_schemas(folder, *titles):
    folder.mkdir(parents=True, exist_ok=True)
    for title in titles:
        (folder / f"{title}.json").write_text(json.dumps({"title": title, "properties": {"p": {"type": "string"}}}))
    return folder


@pytest.fixture
def folders(tmp_path, monkeypatch):
    """Type, core and user folders in tmp_path, and a package of contributed modules on sys.path:
    contribs/ (package, models/), contribs/plain.py (module beside models/) and contribs/sub/
    (package, models/)."""
    type_dir = write_schemas(tmp_path / "type", "Object")
    core_dir = write_schemas(tmp_path / "core", "ClassObject")
    user_dir = write_schemas(tmp_path / "user", "Customer", "Order")
    root = tmp_path / "site" / "contribs"
    (root / "sub").mkdir(parents=True)
    (root / "__init__.py").write_text("")
    (root / "plain.py").write_text("")
    (root / "sub" / "__init__.py").write_text("")
    write_schemas(root / "models", "Shared")
    write_schemas(root / "sub" / "models", "Nested")
    monkeypatch.syspath_prepend(str(tmp_path / "site"))
    monkeypatch.setattr(sources_module, "TYPE_SCHEMAS_PATH", type_dir)
    monkeypatch.setattr(sources_module, "CORE_SCHEMAS_PATH", core_dir)
    monkeypatch.setattr(settings, "CONTRIBS", [])
    yield {"type": type_dir, "core": core_dir, "user": user_dir, "contribs": root}
    for name in [name for name in sys.modules if name == "contribs" or name.startswith("contribs.")]:
        del sys.modules[name]
    # the finders the imports kept for these folders, which outlive sys.path's entry
    for path in [path for path in sys.path_importer_cache if Path(path).is_relative_to(tmp_path)]:
        del sys.path_importer_cache[path]


@pytest.fixture
def loaded(monkeypatch):
    """Records every folder handed to the schema manager."""
    paths = []
    load = BuildSchemasManager.load_schemas_from_path.__func__

    def spy(cls, path):
        paths.append(path)
        return load(cls, path)

    monkeypatch.setattr(BuildSchemasManager, "load_schemas_from_path", classmethod(spy))
    return paths


def titles(schemas):
    return [schema.title for schema in schemas]


def test_classes():
    assert JsonClassSchemaLoader.__bases__ == (EnrichSchemasMixin, BaseClassSchemaLoader)
    assert BaseClassSchemaLoader.__abstractmethods__ == frozenset({"iter_app_schemas"})
    with pytest.raises(TypeError, match="^Can't instantiate abstract class BaseClassSchemaLoader with abstract method iter_app_schemas$"):
        BaseClassSchemaLoader()
    methods = ["__init__", "iter_app_schemas", "_enriched_user_schemas", "_load_schemas", "_load_contrib_schemas"]
    assert [name for name in vars(JsonClassSchemaLoader) if name in methods] == methods
    assert isinstance(vars(JsonClassSchemaLoader)["_load_schemas"], staticmethod)
    assert str(inspect.signature(JsonClassSchemaLoader)) == (
        "(schemas_root_path: 'Path', module_type: 'ModuleTypes' = <ModuleTypes.APP: 'APP'>) -> 'None'"
    )
    assert JsonClassSchemaLoader._enriched_user_schemas.__annotations__ == {"return": "list[ObjectSchema]"}


def test_default_module_type_is_fixed_at_class_creation(monkeypatch, tmp_path):
    monkeypatch.setattr(sources_module, "ModuleTypes", None)
    loader = JsonClassSchemaLoader(tmp_path)
    assert loader.module_type is ModuleTypes.APP
    assert JsonClassSchemaLoader.__init__.__defaults__ == (ModuleTypes.APP,)
    assert vars(JsonClassSchemaLoader(schemas_root_path=tmp_path, module_type="x")) == {
        "schemas_root_path": tmp_path, "module_type": "x",
    }


def test_nothing_runs_before_the_first_item(folders, loaded, monkeypatch):
    settings.CONTRIBS = ["no_such_module.AppConfig"]
    loader = JsonClassSchemaLoader(folders["user"])
    monkeypatch.setattr(loader, "enrich_configs", lambda **kw: pytest.fail("enriched too early"), raising=False)
    schemas = loader.iter_app_schemas()
    assert isinstance(schemas, collections.abc.Generator)
    assert (schemas.__name__, schemas.__qualname__) == ("iter_app_schemas", "JsonClassSchemaLoader.iter_app_schemas")
    assert loaded == []
    with pytest.raises(ModuleNotFoundError):
        next(schemas)
    assert loaded == [folders["type"], folders["core"]]
    with pytest.raises(StopIteration):
        next(schemas)


def test_yields_enriched_user_schemas_with_current_module_type(folders):
    loader = JsonClassSchemaLoader(folders["user"], ModuleTypes.CONTRIB)
    schemas = loader.iter_app_schemas()
    first = next(schemas)
    assert type(first) is ClassSchema
    assert first.type is ModuleTypes.CONTRIB
    assert first.object_schema.title == "Customer"
    assert first.object_schema.properties["p"].field_name == "p"  # enriched
    loader.module_type = ModuleTypes.CORE
    assert [(s.object_schema.title, s.type) for s in schemas] == [("Order", ModuleTypes.CORE)]


def test_folders_load_in_order_and_reach_enrichment_by_keyword(folders, loaded):
    settings.CONTRIBS = ["contribs.AppConfig", "contribs.sub.AppConfig"]
    events = []

    class Loader(JsonClassSchemaLoader):
        @property
        def enrich_configs(self):
            events.append("looked up")

            def enrich(*args, **kwargs):
                events.append(("enrich", args, [(key, titles(value)) for key, value in kwargs.items()], list(loaded)))
                return super(Loader, self).enrich_configs(**kwargs)

            return enrich

    assert titles(Loader(folders["user"])._enriched_user_schemas()) == ["Customer", "Order"]
    assert events == [
        "looked up",
        (
            "enrich",
            (),
            [
                ("type_schemas", ["Object"]),
                ("core_schemas", ["ClassObject"]),
                ("contrib_schemas", ["Shared", "Nested"]),
                ("user_schemas", ["Customer", "Order"]),
            ],
            [
                folders["type"],
                folders["core"],
                folders["contribs"] / "models",
                folders["contribs"] / "sub" / "models",
                folders["user"],
            ],
        ),
    ]
    assert loaded[-1] is folders["user"]


@pytest.mark.parametrize(
    "contribs, models",
    [
        ([], []),
        (["contribs.AppConfig"], ["models"]),
        (["contribs.sub.AppConfig"], ["sub/models"]),
        (["contribs.plain.AppConfig"], ["models"]),
        (["contribs.sub.AppConfig", "contribs.AppConfig"], ["sub/models", "models"]),
    ],
    ids=["none", "two-names", "three-names-package", "three-names-module", "in-order"],
)
def test_contributed_models_folders(folders, loaded, contribs, models):
    settings.CONTRIBS = contribs
    result = JsonClassSchemaLoader(folders["user"])._load_contrib_schemas()
    assert type(result) is list
    assert loaded == [folders["contribs"] / model for model in models]
    assert titles(result) == [{"models": "Shared", "sub/models": "Nested"}[model] for model in models]


@pytest.mark.parametrize(
    "contrib, error, message",
    [
        ("contribs", ValueError, "need more than 1 value to unpack"),
        ("missing_contrib.AppConfig", ModuleNotFoundError, "No module named 'missing_contrib'"),
    ],
)
def test_contributed_entry_errors_stop_the_loading(folders, loaded, contrib, error, message):
    settings.CONTRIBS = ["contribs.AppConfig", contrib, "contribs.sub.AppConfig"]
    with pytest.raises(error) as raised:
        JsonClassSchemaLoader(folders["user"])._load_contrib_schemas()
    assert str(raised.value) == message
    assert loaded == [folders["contribs"] / "models"]


def test_contributed_module_without_file(folders, monkeypatch):
    settings.CONTRIBS = ["contribs.AppConfig"]
    import contribs

    monkeypatch.setattr(contribs, "__file__", None)
    with pytest.raises(TypeError):
        JsonClassSchemaLoader(folders["user"])._load_contrib_schemas()
    monkeypatch.delattr(contribs, "__file__")
    with pytest.raises(AttributeError):
        JsonClassSchemaLoader(folders["user"])._load_contrib_schemas()


def test_load_schemas_returns_a_new_list(monkeypatch, tmp_path):
    monkeypatch.setattr(BuildSchemasManager, "load_schemas_from_path", lambda path: (s for s in (path, "b")))
    assert JsonClassSchemaLoader._load_schemas(tmp_path) == [tmp_path, "b"]
    assert JsonClassSchemaLoader._load_schemas(schemas_path="x") == ["x", "b"]


@pytest.mark.parametrize(
    "result, error, message",
    [
        (([], [], []), ValueError, "need more than 3 values to unpack"),
        (iter([[]]), ValueError, "need more than 1 value to unpack"),
        (([], [], [], [], []), ValueError, "too many values to unpack (expected 4)"),
        (([], [], [], ()), TypeError, "Expected list, got tuple"),
        (([], [], [], "AB"), TypeError, "Expected list, got str"),
    ],
    ids=["three", "iterator-of-one", "five", "tuple-fourth", "text-fourth"],
)
def test_enrichment_result_errors(folders, monkeypatch, result, error, message):
    loader = JsonClassSchemaLoader(folders["user"])
    monkeypatch.setattr(loader, "enrich_configs", lambda **kw: result, raising=False)
    with pytest.raises(error) as raised:
        next(loader.iter_app_schemas())
    assert str(raised.value) == message


def test_enrichment_result_forms(folders, monkeypatch):
    loader = JsonClassSchemaLoader(folders["user"])
    schema = ObjectSchema(title="Only")
    monkeypatch.setattr(loader, "enrich_configs", lambda **kw: iter([None, None, None, [schema]]), raising=False)
    assert [s.object_schema for s in loader.iter_app_schemas()] == [schema]
    monkeypatch.setattr(loader, "enrich_configs", lambda **kw: [None, None, None, []], raising=False)
    assert list(loader.iter_app_schemas()) == []
    monkeypatch.setattr(loader, "enrich_configs", lambda **kw: (None, None, None, None), raising=False)
    assert loader._enriched_user_schemas() is None
    with pytest.raises(TypeError, match="^'NoneType' object is not iterable$"):
        next(loader.iter_app_schemas())


def test_subclass_replaces_steps(folders, loaded):
    class Loader(JsonClassSchemaLoader):
        @staticmethod
        def _load_schemas(schemas_path):
            return [ObjectSchema(title=schemas_path.name)]

        def _load_contrib_schemas(self):
            return [ObjectSchema(title="contributed")]

        def enrich_configs(self, **groups):
            return [], [], [], [s for group in groups.values() for s in group]

    assert [s.object_schema.title for s in Loader(folders["user"]).iter_app_schemas()] == [
        "type", "core", "contributed", "user",
    ]
    assert loaded == []

    class Fixed(JsonClassSchemaLoader):
        def _enriched_user_schemas(self):
            return ["a", "b"]

    assert list(Fixed(folders["user"], ModuleTypes.CORE).iter_app_schemas()) == [
        ClassSchema(object_schema="a", type=ModuleTypes.CORE),
        ClassSchema(object_schema="b", type=ModuleTypes.CORE),
    ]


def test_every_iteration_loads_anew(folders):
    loader = JsonClassSchemaLoader(folders["user"])
    first, second = loader.iter_app_schemas(), loader.iter_app_schemas()
    assert [s.object_schema.title for s in first] == ["Customer", "Order"]
    write_schemas(folders["user"], "Invoice")
    assert [s.object_schema.title for s in second] == ["Customer", "Invoice", "Order"]


def test_generator_protocol(folders):
    schemas = JsonClassSchemaLoader(folders["user"]).iter_app_schemas()
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started generator$"):
        schemas.send(1)
    assert schemas.send(None).object_schema.title == "Customer"
    schemas.close()
    assert list(schemas) == []
    schemas = JsonClassSchemaLoader(folders["user"]).iter_app_schemas()
    next(schemas)
    with pytest.raises(KeyError):
        schemas.throw(KeyError("stop"))
    assert list(schemas) == []


def test_iteration_does_not_leak(folders, assert_no_leak):
    class Loader(JsonClassSchemaLoader):
        def _enriched_user_schemas(self):
            return [object_schema, object_schema]

    object_schema = ObjectSchema(title="X")
    loader = Loader(folders["user"])
    assert_no_leak(lambda: list(loader.iter_app_schemas()), loader, object_schema, repeat=2000)


# ------------------------------------------------------------------ leak pass scenarios

LOADER = "velmor.migration.model_sources:JsonClassSchemaLoader"


class FixedGroups(JsonClassSchemaLoader):
    """Loads nothing from disk: the native steps alone."""

    def _load_schemas(self, path):
        return [ObjectSchema(title=path.name)]

    def enrich_configs(self, **groups):
        return [], [], [], [schema for group in groups.values() for schema in group]


@leak_case("velmor.migration.model_sources:BaseClassSchemaLoader.iter_app_schemas")
def _(folder):
    loader = FixedGroups(folder)
    return lambda: BaseClassSchemaLoader.iter_app_schemas(loader), (loader,)


@leak_case(f"{LOADER}.__init__")
def _(folder):
    return lambda: JsonClassSchemaLoader(folder, ModuleTypes.CORE), (folder,)


def calling_method(name):
    def make(folder):
        loader = FixedGroups(folder)
        return getattr(loader, name), (loader,)

    return make


for leak_method in ("iter_app_schemas", "_enriched_user_schemas", "_load_contrib_schemas"):
    leak_case(f"{LOADER}.{leak_method}")(calling_method(leak_method))


@leak_case(f"{LOADER}._enriched_user_schemas", "enrichment that gives too few groups", expect=(ValueError,))
def _(folder):
    loader = FixedGroups(folder)
    loader.enrich_configs = lambda **groups: ([], [])
    return loader._enriched_user_schemas, (loader,)


@leak_case(f"{LOADER}._load_schemas")
def _(folder):
    schemas = write_schemas(folder / "schemas", "Customer", "Order")
    return lambda: JsonClassSchemaLoader._load_schemas(schemas), (schemas,)
