"""The migration executors against the stand-ins: the database executor's historical-data
migration, its flush and its class-record comparison, and the schema-registry executor's flush.

Each case also has an "outside calls alone" row: the same stand-in and pydantic calls the method
makes, in a bare loop, on every side alike, so that what is left of a side's time is the
executor's own share.

In the table of benchmarks/run.py the cases run at a reduced size (the stand-ins make them slow).
Run alone, this file times native against plain Python at the full sizes, interleaved:

    PYTHONPATH=build/staged python3.11 benchmarks/bench_migration_runner.py [rounds]
"""

import importlib
import itertools
import json
import statistics
import sys
import time
from pathlib import Path

from pydantic import TypeAdapter, ValidationError

FULL = {"objects": 10_000, "classes": 200, "properties": 200, "state_classes": 200}
TABLE = {"objects": 200, "classes": 50, "properties": 200, "state_classes": 50}
FIELDS = 10

_made = {}


def _clean():
    import velmor_models.classes.manager as class_manager
    from velmor_data.table_schemas.manager import TableSchemasManager
    from velmor_models.querysets.executor import reset_stores
    from velmor_utils.classes.version_manager import ClassVersionManager

    reset_stores()
    TableSchemasManager.clear()
    ClassVersionManager.invalidate()
    class_manager._MODEL_CLASSES.clear()


def world(sizes):
    """The stored state every side works on, made once per size: a 10-field class with stored
    objects, buffered-class schemas whose records are stored and unchanged, and a class record
    of a 200-property schema."""
    key = tuple(sizes.items())
    if key in _made:
        return _made[key]
    from velmor.migration.base_migration_schemas import BaseMigrationSchemas
    from velmor_models.schemas.data_models.schema import ObjectSchema, PropertyData
    from velmor_utils.models.enums import SchemaTypes

    _clean()
    schemas = BaseMigrationSchemas()
    kinds = ["string", "integer", "number", "boolean", "array"]
    item = ObjectSchema(title="Item", meta_class="ClassObject", properties={
        f"f{i}": PropertyData(type=kinds[i % len(kinds)], field_id=f"f{i}") for i in range(FIELDS)})
    schemas.register_model(class_name="Item", object_schema=item, schema_type=SchemaTypes.USER)
    classes = [ObjectSchema(title=f"Class{c}", meta_class="ClassObject", properties={
        f"p{i}": PropertyData(type="string", title=f"P{i}") for i in range(5)}) for c in range(sizes["classes"])]
    for schema in classes:
        schemas.register_model(class_name=schema.title, object_schema=schema, schema_type=SchemaTypes.USER)
    schemas.compile_buffered_classes()
    schemas.register_model_version(class_name="Item", class_version="a")
    model = schemas.get_model("Item")
    values = ["text", 7, "7.5", True, ["x", 1]]  # "7.5" is valid only by conversion, ["x", 1] not at all
    for n in range(sizes["objects"]):
        model(**{f"f{i}": values[i % len(values)] for i in range(FIELDS)}, _object_id=f"item{n}").save()

    # Records saved once by a flush, so that flushing the same schemas again changes nothing.
    runner = importlib.import_module("velmor.migration.executors.migration_runner")
    seed = runner.DefaultMigrationExecutor(schemas)
    for schema in classes:
        seed.update_class(schemas, schema.title, schema, SchemaTypes.USER)
    seed.flush_buffer()
    class_objects = schemas.get_model("ClassObject")
    for schema in classes[: sizes["state_classes"]]:
        record = class_objects.objects.filter(_address__object_id=schema.title).first().execute()
        record.save()  # a second stored version, the same as the first
    wide = ObjectSchema(title="Wide", meta_class="ClassObject", properties={
        f"p{i}": PropertyData(type="string", title=f"P{i}", options={"b": [1, 2], "a": {"y": 1, "x": None}})
        for i in range(sizes["properties"])})
    seed._save_class(class_objects, wide, SchemaTypes.USER)
    _made[key] = state = {"schemas": schemas, "classes": classes, "wide": wide, "versions": ["a", "b"]}
    return state


# ------------------------------------------------------------------ the outside calls alone


def outside_migration(schemas, prior, new):
    from velmor_models.querysets.executor import LAKEHOUSE_DB_ALIAS
    from velmor_utils.models.enums import Versions

    model = schemas.get_model("Item")
    written = []
    for obj in model.objects.using(LAKEHOUSE_DB_ALIAS).filter(
            _address__class_version=prior, _address__object_version=Versions.LATEST,
            _metadata__is_deleted=False).order_by("_metadata__updated_at").execute():
        dump = obj.model_dump()
        data = {}
        for name, field in model.model_fields.items():
            try:
                TypeAdapter(field.annotation).validate_python(dump.get(name))
            except ValidationError:
                continue
            data[name] = dump.get(name)
        data["_object_id"] = obj.get_metadata().address.object_id
        data["_object_version"] = obj.get_metadata().address.object_version
        obj.__pydantic_extra__
        new_object = model(**data)
        new_object.get_metadata().address.class_version = new
        new_object.get_metadata().class_schema_reference.ref.object_version = new
        written.append(new_object)
    model.objects.bulk_update(written)


def outside_save(schemas, base_class, schema):
    from velmor_utils.models.enums import Versions

    record = base_class.objects.filter(_address__object_id=schema.title,
                                       _address__object_version=Versions.LATEST).first().execute()
    dump = base_class(**schema.model_dump()).model_dump()
    json.dumps(dump, sort_keys=True, default=str) == json.dumps(record.model_dump(), sort_keys=True, default=str)
    return record


def outside_flush(schemas, classes):
    from velmor.migration.executors.base import BaseMigrationExecutor
    from velmor_utils.models.enums import SchemaTypes

    base = BaseMigrationExecutor()
    for schema in classes:
        base.buffer_class_migration(schema.title, schema, SchemaTypes.USER)
    for schema in classes:
        schemas.register_model(class_name=schema.title, object_schema=schema, schema_type=SchemaTypes.USER)
    schemas.compile_buffered_classes()
    for schema in classes:
        base_class = schemas.get_model(base._resolve_base_class_name(schema.title, meta_class=schema.meta_class))
        outside_save(schemas, base_class, schema)
        outside_save(schemas, schemas.get_model("ClassObjectMeta"), schema)
    base.flush_buffer()


def outside_state_flush(schemas, classes):
    from velmor.migration.executors.base import BaseMigrationExecutor
    from velmor_models.querysets.executor import LAKEHOUSE_DB_ALIAS
    from velmor_utils.models.enums import SchemaTypes, Versions

    base = BaseMigrationExecutor()
    for schema in classes:
        schemas.register_model(class_name=schema.title, object_schema=schema, schema_type=SchemaTypes.USER)
    schemas.compile_buffered_classes()
    for schema in classes:
        base_class = schemas.get_model(base._resolve_base_class_name(schema.title, meta_class=schema.meta_class))
        for record in base_class.objects.using(LAKEHOUSE_DB_ALIAS).filter(
                _address__class_version=Versions.ALL, _address__object_id=schema.title,
                _address__object_version=Versions.ALL).execute():
            schemas.register_model_version(class_name=schema.title,
                                           class_version=record.get_metadata().address.object_version)


# ------------------------------------------------------------------ trivial outside calls
#
# The same methods with every outside call made as cheap as it gets (C callables where one has the
# shape, else a one-line method), the same on every side: what is left is the executor's own work.


class Query:
    def __init__(self, result):
        self.result = result

    def using(self, alias):
        return self

    def filter(self, **lookups):
        return self

    def order_by(self, key):
        return self

    def first(self):
        return self

    def execute(self):
        return self.result

    bulk_update = len


def const(value):
    """A C callable taking no arguments and giving value."""
    return itertools.repeat(value).__next__


def trivial_world():
    from types import SimpleNamespace as NS

    metadata = NS(address=NS(object_id="id", object_version="v", class_version=None), prior_version="p",
                  class_schema_reference=NS(ref=NS(object_version=None)))
    dump = {f"f{i}": i for i in range(FIELDS)}

    class Stored:
        model_dump = dump.copy
        get_metadata = const(metadata)
        __pydantic_extra__ = None

    class Item(NS):
        get_metadata = const(metadata)

    adapter = NS(validate_python=id)
    Item.model_fields = {f"f{i}": NS(annotation=i) for i in range(FIELDS)}
    Item.objects = Query([Stored() for _ in range(200)])
    adapters = {i: adapter for i in range(FIELDS)}

    schema_dump = {"title": "Class", "properties": {f"p{i}": {"type": "string"} for i in range(5)}}

    class ClassObject(NS):
        model_dump = const(schema_dump)
        get_metadata = const(metadata)

    ClassObject.objects = Query(ClassObject())
    schemas = NS(title="Class", meta_class="ClassObject", model_dump=const(schema_dump))
    models = {"Item": Item, "ClassObject": ClassObject, "ClassObjectMeta": ClassObject}
    registry = NS(register_model=dict, compile_buffered_classes=tuple, get_model=models.get,
                  register_model_version=dict)
    versions = Query([Stored(), Stored()])
    state_model = NS(objects=versions)
    state_registry = NS(register_model=dict, compile_buffered_classes=tuple, get_model={"ClassObject": state_model}.get,
                        register_model_version=dict)
    replaced = [("TypeAdapter", adapters.get), ("json", NS(dumps="".format)), ("ClassSaveResult", NS)]
    return NS(registry=registry, state_registry=state_registry, schema=schemas, replaced=replaced)


def with_names(module, replaced, step):
    """run(n): n steps with the module's names in `replaced` swapped in for the run."""
    def run(n):
        saved = {name: getattr(module, name) for name, _ in replaced}
        for name, value in replaced:
            setattr(module, name, value)
        try:
            for _ in range(n):
                step()
        finally:
            for name, value in saved.items():
                setattr(module, name, value)
    return run


def trivial_cases(database_module, state_module):
    from velmor_utils.models.enums import SchemaTypes

    world = trivial_world()
    registry, schema = world.registry, world.schema
    executor = database_module.DefaultMigrationExecutor(registry)

    def flush():
        fresh = database_module.DefaultMigrationExecutor(registry)
        for _ in range(50):
            fresh.update_class(None, "Class", schema, SchemaTypes.USER)
        fresh.flush_buffer()

    state = state_module.StateMigrationExecutor(world.state_registry)
    for _ in range(50):
        state.update_class(None, "Class", schema, SchemaTypes.USER)
    class_model = registry.get_model("ClassObject")
    replaced = world.replaced
    return [
        ("_migrate_historical_data, 200 objects, trivial outside calls",
         with_names(database_module, replaced, lambda: executor._migrate_historical_data(registry, "Item", "a", "b"))),
        ("flush_buffer, 50 unchanged classes, trivial outside calls", with_names(database_module, replaced, flush)),
        ("_save_class, unchanged, trivial outside calls",
         with_names(database_module, replaced, lambda: executor._save_class(class_model, schema, SchemaTypes.USER))),
        ("StateMigrationExecutor.flush_buffer, 50 classes, trivial outside calls",
         with_names(state_module, [], state.flush_buffer)),
    ]


# ------------------------------------------------------------------ cases


def repeated(step):
    def run(n):
        for _ in range(n):
            step()
    return run


def make_cases(database_module, state_module, sizes, label_sizes=True):
    from velmor_utils.models.enums import SchemaTypes

    state = world(sizes)
    schemas, classes, wide = state["schemas"], state["classes"], state["wide"]
    versions = state["versions"]
    executor = database_module.DefaultMigrationExecutor(schemas)

    def migrate(run_outside=False):
        # Every migration carries the objects over to the other version and back next time.
        prior, new = versions
        versions.reverse()
        if run_outside:
            outside_migration(schemas, prior, new)
        else:
            executor._migrate_historical_data(schemas, "Item", prior, new)

    def flush():
        fresh = database_module.DefaultMigrationExecutor(schemas)
        for schema in classes:
            fresh.update_class(schemas, schema.title, schema, SchemaTypes.USER)
        fresh.flush_buffer()

    class_objects = schemas.get_model("ClassObject")

    def save():
        result = executor._save_class(class_objects, wide, SchemaTypes.USER)
        assert result.action == "NO_ACTION"

    state_executor = state_module.StateMigrationExecutor(schemas)
    for schema in classes[: sizes["state_classes"]]:
        state_executor.update_class(schemas, schema.title, schema, SchemaTypes.USER)

    n = sizes
    return [
        (f"_migrate_historical_data, {n['objects']:,} objects x {FIELDS} fields", repeated(migrate),
         repeated(lambda: migrate(run_outside=True))),
        (f"flush_buffer, {n['classes']} unchanged classes", repeated(flush),
         repeated(lambda: outside_flush(schemas, classes))),
        (f"_save_class, unchanged {n['properties']}-property schema", repeated(save),
         repeated(lambda: outside_save(schemas, class_objects, wide))),
        (f"StateMigrationExecutor.flush_buffer, {n['state_classes']} classes x 2 versions",
         repeated(state_executor.flush_buffer),
         repeated(lambda: outside_state_flush(schemas, classes[: n["state_classes"]]))),
    ]


def cases(side):
    found = []
    for label, run, outside in make_cases(side.module("migration_runner"), side.module("schema_runner"), TABLE):
        found.append((f"executors: {label}", run))
        found.append((f"executors: {label.split(',')[0]}, outside calls alone", outside))
    for label, run in trivial_cases(side.module("migration_runner"), side.module("schema_runner")):
        found.append((f"executors: {label}", run))
    return found


# ------------------------------------------------------------------ run alone


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import twins  # noqa: F401  (the twins folder as a package, for its relative imports)

    native = (importlib.import_module("velmor.migration.executors.migration_runner"),
              importlib.import_module("velmor.migration.executors.schema_runner"))
    plain = (importlib.import_module("twins.migration_runner"), importlib.import_module("twins.schema_runner"))
    sides = {"native": make_cases(*native, FULL), "python": make_cases(*plain, FULL)}
    print(f"{rounds} interleaved rounds; the best round of each side (seconds per operation)")
    for index, (label, _, outside) in enumerate(sides["native"]):
        runs = {side: found[index][1] for side, found in sides.items()}
        runs["outside"] = outside
        for run in runs.values():
            run(1)
        times = {side: [] for side in runs}
        for _ in range(rounds):
            for side, run in runs.items():
                start = time.perf_counter()
                run(1)
                times[side].append(time.perf_counter() - start)
        best = {side: min(values) for side, values in times.items()}
        median = {side: statistics.median(values) for side, values in times.items()}
        own = {side: best[side] - best["outside"] for side in ("native", "python")}
        print(f"{label}\n  native {best['native']:.4f} s (median {median['native']:.4f}), "
              f"python {best['python']:.4f} s (median {median['python']:.4f}), "
              f"ratio python/native {best['python'] / best['native']:.2f}\n"
              f"  outside calls alone {best['outside']:.4f} s; own share: native {own['native']:.4f} s, "
              f"python {own['python']:.4f} s")
    for (label, native_run), (_, plain_run) in zip(trivial_cases(*native), trivial_cases(*plain)):
        runs = {"native": native_run, "python": plain_run}
        for run in runs.values():
            run(5)
        times = {side: [] for side in runs}
        for _ in range(rounds * 10):
            for side, run in runs.items():
                start = time.perf_counter()
                run(20)
                times[side].append((time.perf_counter() - start) / 20)
        best = {side: min(values) for side, values in times.items()}
        print(f"{label}\n  native {best['native'] * 1e6:.1f} µs, python {best['python'] * 1e6:.1f} µs, "
              f"ratio python/native {best['python'] / best['native']:.2f}")


if __name__ == "__main__":
    main()
