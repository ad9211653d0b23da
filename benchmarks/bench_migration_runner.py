"""The migration executors against the stand-ins: the database executor's historical-data
migration, its flush and its class-record comparison, and the schema-registry executor's flush.

Each case also has an "outside calls alone" row: the same stand-in and pydantic calls the method
makes, in a bare loop, on every side alike, so that what is left of a side's time is the
executor's own share.

In the table of benchmarks/run.py the cases run at a reduced size (the stand-ins make them slow).
Run alone, this file times native against plain Python at the full sizes, interleaved:

    PYTHONPATH=build/staged python3.11 benchmarks/bench_migration_runner.py [rounds]
"""

import functools
import importlib
import itertools
import json
import statistics
import sys
import time
import types
from pathlib import Path

from pydantic import TypeAdapter, ValidationError

FULL = {"objects": 10_000, "classes": 200, "properties": 200, "state_classes": 200}
TABLE = {"objects": 100, "classes": 20, "properties": 200, "state_classes": 20}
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


# ------------------------------------------------------------------ C-level outside calls
#
# The same methods with every outside call made a C callable of the same shape (query steps,
# registry, records, validators, the JSON writer, the result record and the executor base's own
# steps), the same on every side: what is left on the clock is the executor's own work.


def const(value):
    """A C callable taking no arguments and giving value."""
    return itertools.repeat(value).__next__


def query_of(result):
    """A query whose every step is a C call: filter(**lookups) and first() make a new query,
    using(alias) and order_by(key) give one, execute() gives result."""
    class Query(types.SimpleNamespace):
        execute = const(result)

    Query.filter = Query.first = Query
    query = Query()
    Query.using = {"lakehouse": query}.get
    Query.order_by = {"_metadata__updated_at": query}.get
    Query.bulk_update = len
    return query


def schema_record(title, count, deleted):
    """A class schema of `count` properties, copied by model_copy(deep=True) in C, and as its
    `fields` the class the base's full field list is made by (from the call's three arguments, in
    C): its fields and `deleted` more marked deleted."""
    NS = types.SimpleNamespace
    properties = {f"p{i}": NS(title=f"P{i}", type="string", field_id=f"id{i}", field_name=f"p{i}", is_deleted=False)
                  for i in range(count)}
    fields = [NS(field_id=f"id{i}", field_name=f"p{i}", field_type="string", is_deleted=False) for i in range(count)]
    fields += [NS(field_id=f"gone{i}", field_name=f"gone{i}", field_type="string", is_deleted=True)
               for i in range(deleted)]
    dump = {"title": title, "properties": {name: {"type": "string"} for name in properties}}
    full_list = type("Fields", (Exception,), {"__iter__": fields.__iter__})
    return NS(title=title, meta_class="ClassObject", properties=properties, model_dump=const(dump),
              model_copy=functools.partial(NS, title=title, properties=properties), fields=full_list)


def c_level_world(database_module, state_module):
    from velmor_utils.models.enums import SchemaTypes

    NS = types.SimpleNamespace
    metadata = NS(address=NS(object_id="id", object_version="v", class_version=None), prior_version="p",
                  class_schema_reference=NS(ref=NS(object_version=None)))
    dump = {f"f{i}": i for i in range(FIELDS)}

    class Stored:
        model_dump = dump.copy
        get_metadata = const(metadata)
        __pydantic_extra__ = None

    class Item(NS):
        get_metadata = const(metadata)
        model_fields = {f"f{i}": NS(annotation=i) for i in range(FIELDS)}
        objects = query_of([Stored() for _ in range(200)])

    schema_dump = {"title": "Class", "properties": {f"p{i}": {"type": "string"} for i in range(5)}}

    class ClassObject(NS):
        model_dump = const(schema_dump)
        get_metadata = const(metadata)

    ClassObject.objects = query_of(ClassObject())
    schema = NS(title="Class", meta_class="ClassObject", model_dump=const(schema_dump))
    models = {"Item": Item, "ClassObject": ClassObject, "ClassObjectMeta": ClassObject,
              "Versions": NS(objects=query_of([Stored(), Stored()]))}
    registry = NS(register_model=dict, compile_buffered_classes=tuple, get_model=models.get,
                  register_model_version=dict)
    entries = [("Class", schema, SchemaTypes.USER)] * 50

    def c_level(cls, stored_in, buffered=entries, fields=None):
        """The executor with the base's own steps as C calls and a buffer of 50 entries kept."""
        class CLevel(cls):
            _resolve_base_class_name = stored_in.format

        if fields is not None:
            CLevel.generate_full_object_schema = fields
        executor = CLevel.__new__(CLevel)
        executor.__dict__.update(_buffer=buffered, _non_flushable_buffer=[],
                                 _table_schemas_manager=NS(register_table=id))
        return executor

    # Classes met for the first time: no stored record, so the flush creates the class record and
    # its meta record, prepares the schema's fields and registers the table.
    new_class = type("ClassObject", (NS,), {"save": dict, "get_metadata": const(metadata)})
    new_class.objects = query_of(None)
    new_registry = NS(register_model=dict, compile_buffered_classes=tuple, register_model_version=dict,
                      get_model={"ClassObject": new_class, "ClassObjectMeta": new_class}.get)
    new_schema = schema_record("Class", 5, 0)
    new_classes = c_level(database_module.DefaultMigrationExecutor, "ClassObject",
                          [("Class", new_schema, SchemaTypes.USER)] * 100, new_schema.fields)
    new_classes.schemas = new_registry
    wide = schema_record("Wide", 200, 10)
    processing = c_level(database_module.DefaultMigrationExecutor, "ClassObject", [], wide.fields)

    # super().flush_buffer() reaches the base; its step is made a C call for the run.
    base = importlib.import_module("velmor.migration.executors.base").BaseMigrationExecutor
    replaced = [("TypeAdapter", {i: NS(validate_python=id) for i in range(FIELDS)}.get),
                ("json", NS(dumps="".format)), ("ClassSaveResult", NS), ("PropertyData", NS),
                ("object_schema_to_table_schema", functools.partial(getattr, NS(table=NS(address=NS())), "table"))]
    database = c_level(database_module.DefaultMigrationExecutor, "ClassObject")
    database.schemas = registry
    state = c_level(state_module.StateMigrationExecutor, "Versions")
    state.schemas, state.do_fetch_latest_version = registry, True
    return NS(registry=registry, schema=schema, database=database, state=state, replaced=replaced, base=base,
              class_model=ClassObject, new_classes=new_classes, processing=processing, wide=wide)


def with_names(module, replaced, base, step):
    """run(n): n steps with the module's names in `replaced` and the base's flush step swapped in."""
    def run(n):
        saved = {name: getattr(module, name) for name, _ in replaced}
        base_flush = base.flush_buffer
        for name, value in replaced:
            setattr(module, name, value)
        base.flush_buffer = const(None)
        try:
            for _ in range(n):
                step()
        finally:
            base.flush_buffer = base_flush
            for name, value in saved.items():
                setattr(module, name, value)
    return run


def c_level_cases(database_module, state_module):
    from velmor_utils.models.enums import SchemaTypes

    world = c_level_world(database_module, state_module)
    database, registry, schema = world.database, world.registry, world.schema

    def run(step):
        return with_names(database_module, world.replaced, world.base, step)

    return [
        ("_migrate_historical_data, 200 objects, C-level outside calls",
         run(lambda: database._migrate_historical_data(registry, "Item", "a", "b"))),
        ("flush_buffer, 50 unchanged classes, C-level outside calls", run(database.flush_buffer)),
        ("_save_class, unchanged, C-level outside calls",
         run(lambda: database._save_class(world.class_model, schema, SchemaTypes.USER))),
        ("flush_buffer, 100 new classes, C-level outside calls", run(world.new_classes.flush_buffer)),
        ("_process_object_schema, 200 fields + 10 deleted, C-level outside calls",
         run(lambda: world.processing._process_object_schema(world.wide, "Wide", []))),
        ("StateMigrationExecutor.flush_buffer, 50 classes, C-level outside calls",
         with_names(state_module, [], world.base, world.state.flush_buffer)),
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
    for label, run in c_level_cases(side.module("migration_runner"), side.module("schema_runner")):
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
    for (label, native_run), (_, plain_run) in zip(c_level_cases(*native), c_level_cases(*plain)):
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
