"""The store of applied migrations and the class-versions support, on the in-memory stand-ins:
save_migration of 1,000 migrations then fetch_migrations (lakehouse and repository configured),
and init_class_versions(create_tables=True) over 500 stored class records.

`cases(side)` joins benchmarks/run.py. Run alone, this file times the native modules against
their plain-Python twins in interleaved rounds and also times the stand-in calls alone (the same
outside calls with the module's own steps left out), so that what the module itself costs shows:

    python3.11 benchmarks/bench_history.py [--rounds N]     (the package installed or staged)
"""

import functools
import itertools
import json
import statistics
import time
import types
from pathlib import Path, PurePosixPath

from bench_actions import loop  # run(n): n calls with module names swapped in for the run

MIGRATIONS = 1_000
CLASS_RECORDS = 500
FETCHED = 500  # rows of the C-level fetch alone
WITH_CLASS_META = 20  # class records that also have a class-meta record to merge

_stored = False


def store_class_records():
    """500 class records, 20 of them with a class-meta record, stored once per process."""
    global _stored
    if _stored:
        return
    from velmor_models.classes.manager import ClassManager
    from velmor_utils.models.enums import SchemaTypes

    manager = ClassManager()
    class_object = manager.import_model_class("ClassObject", SchemaTypes.CORE)
    class_meta = manager.import_model_class("ClassObjectMeta", SchemaTypes.CORE)
    for i in range(CLASS_RECORDS):
        properties = {
            "name": {"type": "string", "field_id": f"c{i}-name"},
            "size": {"type": "integer", "field_id": f"c{i}-size"},
            "tags": {"type": "array", "field_id": f"c{i}-tags"},
        }
        class_object(_object_id=f"Class{i}", title=f"Class{i}", properties=properties).save()
        if i < WITH_CLASS_META:
            class_meta(_object_id=f"Class{i}", title=f"Class{i}", description="meta",
                       properties={"name": {"type": "string", "title": "Name"}}).save()
    _stored = True


def migrations_of(records):
    return [
        records.MigrationFile(path=Path("/app/migrations") / f"{i:04d}_step.py", type=records.ModuleTypes.APP,
                              number=i, applied_at=1700000000.0 + i)
        for i in range(MIGRATIONS)
    ]


def cases(side):
    from velmor_data.connections.memory import reset_connections
    from velmor_utils.config.manager import VelmorConfigManager

    VelmorConfigManager.set_config(None)  # the default: a lakehouse and a repository apart
    store_class_records()
    ledger = side.module("history_ledger").HistoryLedger()
    migrations = migrations_of(side.module("migration_records"))
    support = side.module("lineage_support").LineageSupport

    def save_and_fetch(n):
        for _ in range(n):
            reset_connections()
            for migration in migrations:
                ledger.save_migration(migration)
            fetched = ledger.fetch_migrations()
        assert len(fetched) == MIGRATIONS

    def rebuild(n):
        for _ in range(n):
            support.init_class_versions(create_tables=True)

    # What a call of a native function costs by itself, in the shapes calls take: the base store's
    # abstract operations have empty bodies, so the call (binding, holds, checks) is all there is.
    base = side.module("history_ledger").BaseMigrationStore

    class Store(base):  # overrides nothing: a method call reaches the base's own function
        pass

    Store.__abstractmethods__ = frozenset()  # instantiable, its operations the abstract ones
    store = Store()
    fetch, save = base.fetch_migrations, base.save_migration

    def self_alone(n):
        for _ in range(n):
            fetch(store)

    def positional(n):
        for _ in range(n):
            save(store, None)

    def by_keyword(n):
        for _ in range(n):
            save(store, migration=None)

    def method_call(n):
        for _ in range(n):
            store.save_migration(None)

    return [
        (f"ledger: save {MIGRATIONS:,} + fetch", save_and_fetch),
        (f"ledger: save {MIGRATIONS:,} + fetch, C-level outside", c_level_ledger(side)),
        ("ledger: save_migration, C-level outside", c_level_save(side)),
        (f"ledger: fetch_migrations, {FETCHED} rows, C-level outside", c_level_fetch(side)),
        (f"ledger: fetch_migrations, {FETCHED} rows, a pathlib folder, C-level otherwise",
         c_level_fetch(side, PurePosixPath("/app"))),
        *unguarded_fetch(side),
        ("ledger: empty body (a call alone), f(store)", self_alone),
        ("ledger: empty body (a call alone), f(store, None)", positional),
        ("ledger: empty body (a call alone), f(store, migration=None)", by_keyword),
        ("ledger: empty body (a call alone), store.f(None), a method call", method_call),
        (f"lineage: rebuild, {CLASS_RECORDS} records + tables", rebuild),
        (f"lineage: rebuild, {CLASS_RECORDS}, C-level outside", c_level_lineage(side)),
    ]


# ------------------------------------------------------------------ the module's own work
# The same cases with every outside call a C function (or a C method of a prepared object), so
# that what remains on the clock is the module's own work.

NS = types.SimpleNamespace


class CAddress(dict):
    """Built by keyword and by Address.from_string, both in C."""

    from_string = staticmethod(str)


def c_level_ledger_world(side, short="history_ledger"):
    """The store with every outside call it makes a C call: its module, a ledger, the migrations
    to save and the module names swapped in for a run."""
    module = side.module(short)
    rows = [{"number": i, "migration_name": f"{i:04d}_step.py", "module_type": "APP", "module_name": None,
             "applied_at": 1.0, "_metadata": {"address": {"object_id": str(i)}}} for i in range(MIGRATIONS)]
    connection = NS(put=dict, insert=dict, delete=id, query=lambda address, conditions: rows)
    transaction_manager = NS(transaction_object=NS(address=None))

    class Ledger(module.HistoryLedger):
        pass

    ledger = Ledger()  # registers its table with the real address; the copies are C-level after
    Ledger.migration_address = NS(model_copy=functools.partial(NS, model_dump=dict))
    ledger._connections_manager = NS(get_connection={"lakehouse": connection, "repository": connection}.get)
    migrations = [NS(number=i, path=NS(name=f"{i:04d}_step.py"), type=NS(value="APP"), module=None, applied_at=1.0)
                  for i in range(MIGRATIONS)]
    replaced = {
        "get_identifier": "id".__str__,
        "VelmorDataManager": functools.partial(NS, get_transaction_manager=itertools.repeat(transaction_manager).__next__),
        "json": NS(loads=dict.fromkeys),
        "Metadata": functools.partial(NS, model_dump_json="{}".__str__),
        "Reference": dict,
        "ReferenceData": dict,
        "map_module_type_to_schema_type": str,
        "Address": CAddress,
        "Q": dict,
    }
    return NS(module=module, ledger=ledger, connection=connection, migrations=migrations, replaced=replaced)


def c_level_ledger(side):
    world = c_level_ledger_world(side)

    def save_and_fetch(ledger):
        for migration in world.migrations:
            ledger.save_migration(migration)
        assert len(ledger.fetch_migrations()) == MIGRATIONS

    return loop(world.ledger, save_and_fetch, world.module, list(world.replaced.items()))


def c_level_save(side):
    world = c_level_ledger_world(side)
    migration = world.migrations[0]
    return loop(world.ledger, lambda ledger: ledger.save_migration(migration), world.module,
                list(world.replaced.items()))


class Folder(dict):
    """A folder joined to a name by `/` in C: the dict's value for the name; equal to itself alone."""

    __truediv__ = dict.get
    __eq__, __ne__ = object.__eq__, object.__ne__


def c_level_fetch(side, app_path=None, short="history_ledger"):
    """fetch_migrations over FETCHED rows, the type and the record C calls too; the path join too,
    unless the application's folder is a pathlib path `app_path` (the common case: pathlib joins)."""
    world = c_level_ledger_world(side, short)
    rows = [{"number": i, "migration_name": f"{i:04d}_step.py", "module_type": "APP", "module_name": None,
             "applied_at": 1.0, "_metadata": {"address": {"object_id": str(i)}}} for i in range(FETCHED)]
    world.connection.query = lambda address, conditions: rows  # once per fetch
    if app_path is None:
        migrations = Folder()
        migrations.update((row["migration_name"], NS(name=row["migration_name"], parent=migrations)) for row in rows)
        app_path = Folder(migrations=migrations)
    replaced = dict(world.replaced, settings=NS(APP_PATH=app_path, MIGRATIONS_DIRECTORY_NAME="migrations"),
                    ModuleTypes=str, MigrationFile=NS)

    def fetch(ledger):
        assert len(ledger.fetch_migrations()) == FETCHED

    return loop(world.ledger, fetch, world.module, list(replaced.items()))


def unguarded_fetch(side):
    """The pathlib case against the store's twin without the stored-name guard (written by
    benchmarks/run.py beside the twins; the native side runs its own module, guard and all)."""
    try:
        side.module("history_ledger_unguarded")
    except (KeyError, ImportError):  # run alone: no such twin
        return []
    return [(f"ledger: fetch_migrations, {FETCHED} rows, a pathlib folder, C-level otherwise, twin without the guard",
             c_level_fetch(side, PurePosixPath("/app"), "history_ledger_unguarded"))]


def c_level_lineage(side):
    module = side.module("lineage_support")

    def record(i):
        dump = {"title": f"Class{i}", "properties": {"name": {"type": "string"}, "size": {"type": "integer"}}}
        metadata = NS(address=NS(object_version=f"v{i}"), is_latest=True)
        return NS(title=f"Class{i}", object_id=f"Class{i}", object_version=f"v{i}", model_dump=dump.copy,
                  get_metadata=itertools.repeat(metadata).__next__,
                  properties={"name": {"field_id": f"c{i}-name"}, "size": {"field_id": f"c{i}-size"}})

    def query(result):
        ordered = NS(execute=itertools.repeat(result).__next__,
                     first=itertools.repeat(NS(execute=itertools.repeat(None).__next__)).__next__)
        filtered = functools.partial(NS, order_by={"_metadata__updated_at": ordered,
                                                   "-_metadata__updated_at": ordered}.get)
        return NS(objects=NS(using={"lakehouse": NS(filter=filtered)}.get))

    models = {"Object": query([]), "ClassObject": query([record(i) for i in range(CLASS_RECORDS)]),
              "ClassObjectMeta": query(None)}

    class Versions:
        invalidate = staticmethod(int)
        clear_versions = staticmethod(int)
        register_class_version = staticmethod(functools.partial(functools.partial, id))

    table = NS(address=NS())
    replaced = {
        "ClassManager": functools.partial(NS, import_model_class=models.get),
        "ClassVersionManager": Versions,
        "LAKEHOUSE_DB_ALIAS": "lakehouse",
        "ObjectSchema": NS,  # a record class built by keyword, as the real one
        "object_schema_to_table_schema": functools.partial(getattr, NS(table=table), "table"),
        "TableSchemasManager": functools.partial(NS, register_table=id),
    }
    return loop(module.LineageSupport, lambda support: support.init_class_versions(create_tables=True), module,
                list(replaced.items()))


# ------------------------------------------------------------------ run alone


def stand_ins_alone():
    """The two cases with only the outside calls the module makes, in the same order and with the
    same arguments: what any implementation spends in the stand-ins."""
    from velmor.configs.main import settings
    from velmor.migration.utils import map_module_type_to_schema_type, object_schema_to_table_schema
    from velmor_data.connections.manager import ConnectionsManager
    from velmor_data.connections.memory import reset_connections
    from velmor_data.manager import VelmorDataManager
    from velmor_data.table_schemas.manager import TableSchemasManager
    from velmor_models.classes.manager import ClassManager
    from velmor_models.querysets.executor import LAKEHOUSE_DB_ALIAS
    from velmor_models.schemas.data_models.schema import ObjectSchema
    from velmor_utils.classes.version_manager import ClassVersionManager
    from velmor_utils.config.manager import VelmorConfigManager
    from velmor_utils.models.data_models.address import Address
    from velmor_utils.models.data_models.metadata import Metadata
    from velmor_utils.models.data_models.reference import Reference, ReferenceData
    from velmor_utils.models.enums import SchemaTypes, Versions
    from velmor_utils.query.utils import Q
    from velmor_utils.utils.identifier import get_identifier

    import velmor.migration.migration_records as records

    config = VelmorConfigManager().get_config()
    connections = ConnectionsManager(list(config.connections.values()))
    lakehouse, repository = config.resources_config.lakehouse, config.resources_config.repository.default
    migration_address = Address.from_string("resource#Migration")
    migrations = migrations_of(records)

    def save_and_fetch(n):
        for _ in range(n):
            reset_connections()
            for migration in migrations:
                data = {"number": migration.number, "migration_name": migration.path.name,
                        "module_type": migration.type.value, "module_name": migration.module,
                        "applied_at": migration.applied_at}
                address = migration_address.model_copy(
                    update={"object_id": get_identifier(), "object_version": get_identifier()})
                transaction_manager = VelmorDataManager().get_transaction_manager()
                metadata = json.loads(Metadata(
                    address=address,
                    class_schema_reference=Reference(ref=ReferenceData(**migration_address.model_copy(
                        update={"class_version": Versions.LATEST}).model_dump())),
                    class_schema_type=map_module_type_to_schema_type(migration.type),
                    transaction=transaction_manager.transaction_object.address,
                ).model_dump_json())
                connection = connections.get_connection(lakehouse)
                connection.put(address=address, data=data)
                connection.put(address=Address.from_string(f"resource#Metadata::{get_identifier()}"), data=metadata)
                connections.get_connection(repository).insert(address=address, data={**data, "_metadata": metadata})
            rows = connections.get_connection(lakehouse).query(
                address=migration_address,
                conditions=Q(_metadata__is_deleted=False, _address__object_version=Versions.LATEST))
            for row in rows:
                records.MigrationFile(number=row["number"],
                                      path=settings.APP_PATH / settings.MIGRATIONS_DIRECTORY_NAME / row["migration_name"],
                                      type=records.ModuleTypes(row["module_type"]), module=row["module_name"],
                                      applied_at=row["applied_at"], stored_address=Address(**row["_metadata"]["address"]))

    def table_of(record, class_meta_model):
        params = dict(record.model_dump())
        if class_meta_model is not None:
            meta = class_meta_model.objects.using(LAKEHOUSE_DB_ALIAS).filter(
                _metadata__class_meta_schema_reference__ref__object_id=record.object_id,
                _metadata__class_meta_schema_reference__ref__object_version=record.object_version,
            ).order_by("-_metadata__updated_at").first().execute()
            if meta:
                params.update(meta.model_dump())
        for name, entry in params.get("properties", {}).items():
            entry.update(record.properties[name])
        schema = object_schema_to_table_schema(ObjectSchema(**params))
        schema.address.class_version = record.get_metadata().address.object_version
        TableSchemasManager().register_table(schema)

    def rebuild(n):
        for _ in range(n):
            class_manager = ClassManager()
            ClassVersionManager.invalidate()
            versions = ClassVersionManager()
            versions.clear_versions()
            internal = ClassVersionManager()
            for name in ("Object", "Transaction"):
                internal.register_class_version(name, "", is_latest=True, unregister_previous_versions=False)
            for name, kind, meta_name in (("Object", SchemaTypes.TYPE, None), ("ClassObject", SchemaTypes.CORE, "ClassObjectMeta")):
                model = class_manager.import_model_class(name, kind)
                for record in model.objects.using(LAKEHOUSE_DB_ALIAS).filter(
                    _address__class_version=Versions.ALL, _address__object_version=Versions.ALL
                ).order_by("_metadata__updated_at").execute():
                    class_name = record.title if meta_name is None else record.object_id
                    versions.register_class_version(class_name, record.get_metadata().address.object_version,
                                                    is_latest=record.get_metadata().is_latest,
                                                    unregister_previous_versions=False)
                    if record.get_metadata().is_latest:
                        meta_model = ClassManager().import_model_class(meta_name, SchemaTypes.CORE) if meta_name else None
                        table_of(record, meta_model)

    return {f"ledger: save {MIGRATIONS:,} + fetch": save_and_fetch,
            f"lineage: rebuild, {CLASS_RECORDS} records + tables": rebuild}


def main():
    import argparse
    import importlib
    import sys

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    rounds = parser.parse_args().rounds

    sys.path.insert(0, str(Path(__file__).resolve().parent))  # the twins, as package "twins"

    class Side:
        def __init__(self, package):
            self.package = package

        def module(self, short):
            if self.package == "velmor":
                folder = "mixins" if short == "lineage_support" else "migration"
                return importlib.import_module(f"velmor.{folder}.{short}")
            return importlib.import_module(f"twins.{short}")

    runners = {"native": dict(cases(Side("velmor"))), "python": dict(cases(Side("twins"))),
               "stand-ins": stand_ins_alone()}
    print(f"{'case':<48} {'native':>9} {'python':>9} {'py/n':>6} {'stand-ins':>10} {'native own':>11} "
          f"{'python own':>11}")
    for label in runners["native"]:
        sides = [side for side, fns in runners.items() if label in fns]
        times = {side: [] for side in sides}
        for side in sides:
            runners[side][label](1)  # warm up
        for _ in range(rounds):
            for side in sides:
                start = time.perf_counter()
                runners[side][label](1)
                times[side].append(time.perf_counter() - start)
        best = {side: min(t) for side, t in times.items()}
        spread = max(statistics.median(t) / min(t) for t in times.values())
        line = (f"{label:<48} {best['native'] * 1e3:7.1f}ms {best['python'] * 1e3:7.1f}ms "
                f"{best['python'] / best['native']:6.3f}")
        if "stand-ins" in best:
            floor = best["stand-ins"]
            line += (f" {floor * 1e3:8.1f}ms {(best['native'] - floor) * 1e3:9.2f}ms "
                     f"{(best['python'] - floor) * 1e3:9.2f}ms")
        else:
            line += f" {'(none)':>10} {'':>11} {'':>11}"
        print(f"{line}   (median/min {spread:.2f})")

if __name__ == "__main__":
    main()
