"""A whole migration run of a small application, on the in-memory framework stand-ins.

The application is a book shop of two classes, Author and Book (a Book refers to its Author);
their class schemas are the JSON files in bookshop/ beside this script. The run:

1. loads the class schemas and writes migration 0000 (one create per class);
2. applies every migration not yet applied, records it, and makes a second pass that applies
   nothing;
3. saves a few books, changes the Book schema (a field retyped, one added), writes and applies
   migration 0001: the stored books are carried over to the new class version;
4. rebuilds the class-versions registry from the stored class records, replays every migration
   into a fresh schema registry, and shows the versions each holds.

The migration files go to MIGRATIONS_FOLDER, which must be new or empty (it is created if
missing); without it they go to a temporary folder, removed at the end.
"""

import command_line  # first: it takes Ctrl-C from the start

import importlib.util
import json
import shutil
import tempfile
import time
from pathlib import Path

from velmor.configs.main import settings
from velmor.migration import operations
from velmor.migration.base_migration_schemas import BaseMigrationSchemas
from velmor.migration.executors.migration_runner import DefaultMigrationExecutor
from velmor.migration.executors.schema_runner import StateMigrationExecutor
from velmor.migration.history_ledger import HistoryLedger
from velmor.migration.migration_records import MigrateOperation, ModuleTypes, OperationTypes
from velmor.migration.model_sources import JsonClassSchemaLoader
from velmor.migration.script_emitter import ScriptEmitter
from velmor.migration.script_scanner import ScriptScanner
from velmor.migration.utils import map_module_type_to_schema_type
from velmor.mixins.lineage_support import LineageSupport
from velmor_models.classes.helpers.reference_loader import ReferenceLoader
from velmor_models.querysets.executor import LAKEHOUSE_DB_ALIAS
from velmor_models.schemas.data_models.schema import ObjectSchema
from velmor_utils.classes.version_manager import ClassVersionManager
from velmor_utils.models.data_models.reference import Reference, ReferenceData
from velmor_utils.models.enums import Versions

SAMPLE_SCHEMAS = Path(__file__).parent / "bookshop"


def short(version):
    """Versions are identifiers; their first eight characters tell them apart here."""
    return repr(version) if not version else version[:8]


# ---------------------------------------------------------------- writing migrations


def describe_schema(object_schema):
    """Its properties, with the class that a reference property names."""
    names = []
    for name, prop in object_schema.properties.items():
        target = (prop.model_extra or {}).get("reference")
        names.append(f"{name} (-> {target})" if target else name)
    return ", ".join(names)


def load_schemas(schemas_folder):
    loader = JsonClassSchemaLoader(schemas_folder, ModuleTypes.APP)
    return {loaded.object_schema.title: loaded for loaded in loader.iter_app_schemas()}


def operations_between(before, after):
    """The operations that take the classes `before` to the classes `after` (both: class name
    to ClassSchema)."""
    result = []
    for name, loaded in after.items():
        schema_type = map_module_type_to_schema_type(loaded.type)
        if name not in before:
            result.append(MigrateOperation(
                type=OperationTypes.CREATE_CLASS, class_name=name, schema_type=schema_type,
                new_schema=loaded.object_schema))
        elif before[name].object_schema != loaded.object_schema:
            result.append(MigrateOperation(
                type=OperationTypes.UPDATE_CLASS, class_name=name, schema_type=schema_type,
                old_schema=before[name].object_schema, new_schema=loaded.object_schema))
    for name, loaded in before.items():
        if name not in after:
            result.append(MigrateOperation(
                type=OperationTypes.DELETE_CLASS, class_name=name,
                schema_type=map_module_type_to_schema_type(loaded.type), old_schema=loaded.object_schema))
    return result

VERBS = {OperationTypes.CREATE_CLASS: "create", OperationTypes.UPDATE_CLASS: "update", OperationTypes.DELETE_CLASS: "delete"}


def write_migration(migrations_folder, label, migrate_operations):
    """Writes the operations as the folder's next migration."""
    number = ScriptScanner(migrations_folder, ModuleTypes.APP).last_migration_number + 1
    path = migrations_folder / f"{number:04d}_{label}.py"
    ScriptEmitter.write(path, migrate_operations)
    names = ", ".join(f"{VERBS[operation.type]} {operation.class_name}" for operation in migrate_operations)
    print(f"   wrote {path.name}: {names}")
    return path


# ---------------------------------------------------------------- applying migrations


def read_operations(path):
    """The `operations` list that a migration file binds."""
    found = importlib.util.spec_from_file_location(f"migration_{path.stem}", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.operations


def apply_operations(executor, schemas, file_operations):
    """What a migration file lists, given to an executor (either of the two), then flushed."""
    for operation in file_operations:
        if isinstance(operation, operations.DeleteClass):
            executor.delete_class(schemas, operation.class_name, operation.schema_type)
            continue
        object_schema = ObjectSchema(**operation.new_schema)
        if isinstance(operation, operations.CreateClass):
            executor.create_class(schemas, operation.class_name, object_schema, operation.schema_type)
        else:
            executor.update_class(schemas, operation.class_name, object_schema, operation.schema_type)
    executor.flush_buffer()


def migrate(migrations_folder, executor, schemas):
    """Applies, in number order, the migrations of the folder that the store does not list
    as applied, and records each one. Returns the names of those applied."""
    ledger = HistoryLedger()
    applied = {(m.module, m.number) for m in ledger.fetch_migrations()}
    done = []
    for migration in ScriptScanner(migrations_folder, ModuleTypes.APP):
        if (migration.module, migration.number) in applied:
            print(f"   skipped {migration.path.name} (applied)")
            continue
        apply_operations(executor, schemas, read_operations(migration.path))
        migration.applied_at = time.time()
        ledger.save_migration(migration)
        print(f"   applied {migration.path.name} at {time.strftime('%H:%M:%S', time.localtime(migration.applied_at))}")
        done.append(migration.path.name)
    listed = ", ".join(m.path.name for m in ledger.fetch_migrations())
    print(f"   the store lists as applied: {listed}")
    return done


# ---------------------------------------------------------------- objects


def describe_book(book):
    author = ReferenceLoader(Reference.model_validate(book.author)).load_reference()
    fields = ", ".join(f"{name}={value!r}" for name, value in book.model_dump().items() if name != "author")
    class_version = book.get_metadata().address.class_version
    return f"{book.object_id} (class version {short(class_version)}): {fields}, author -> {author.name}"


def save_books(schemas):
    Author = schemas.get_model("Author")
    Book = schemas.get_model("Book")
    herbert = Author(name="Frank Herbert", country="US", _object_id="herbert")
    austen = Author(name="Jane Austen", country="GB", _object_id="austen")
    for author in (herbert, austen):
        author.save(force_insert=True)
    for object_id, title, author, rating in (
        ("dune", "Dune", herbert, 5),
        ("emma", "Emma", austen, 4),
        ("persuasion", "Persuasion", austen, 4),
    ):
        address = author.get_metadata().address  # no object version: the author's latest
        reference = Reference(ref=ReferenceData(resource=address.resource, class_name="Author", object_id=address.object_id))
        Book(title=title, author=reference.model_dump(), rating=rating, _object_id=object_id).save(force_insert=True)
    print("   saved 2 authors and 3 books")


def current_books(schemas):
    Book = schemas.get_model("Book")
    return Book.objects.using(LAKEHOUSE_DB_ALIAS).filter(
        _address__object_version=Versions.LATEST, _metadata__is_deleted=False
    ).order_by("_metadata__updated_at").execute()


def change_book_schema(schemas_folder):
    """What a developer does by hand: rating becomes a number, a new field in_stock."""
    path = schemas_folder / "Book.json"
    schema = json.loads(path.read_text())
    schema["properties"]["rating"]["type"] = "number"
    schema["properties"]["in_stock"] = {"title": "In stock", "type": "boolean", "default": True}
    path.write_text(json.dumps(schema, indent=2))
    print("   changed Book.json: rating integer -> number, new field in_stock (default true)")


# ---------------------------------------------------------------- the run


def parse_args(argv):
    parser = command_line.Parser(__doc__)
    parser.add_argument("migrations_folder", nargs="?", type=Path, metavar="MIGRATIONS_FOLDER",
                        help="a new or empty folder for the migration files (default: a temporary folder)")
    return parser, parser.parse_args(argv)


def unusable(folder):
    """Why the migration files cannot go to `folder`, or None. A file is created in it (or in the
    nearest folder above it that exists, for a new one) and removed: permission bits alone do not
    tell, root ignores them."""
    try:
        if folder.exists():
            if not folder.is_dir():
                return f"{folder} is not a folder"
            if any(folder.iterdir()):
                return f"{folder} is not empty; give a new or empty folder"
            where, verb = folder, "written"
        else:
            where, verb = folder.parent, "created"
            while not where.exists():
                where = where.parent
            if not where.is_dir():
                return f"{folder} cannot be created: {where} is not a folder"
    except OSError as error:
        return f"{folder} cannot be read: {error.strerror}"
    try:
        with tempfile.NamedTemporaryFile(dir=where, prefix=".probe-"):
            pass
    except OSError as error:
        return f"{folder} cannot be {verb}: {error.strerror}" + ("" if where == folder else f" in {where}")
    return None


def main(argv):
    parser, args = parse_args(argv)
    given = args.migrations_folder.resolve() if args.migrations_folder else None
    if given is not None and (problem := unusable(given)):
        parser.refuse(problem)
    with tempfile.TemporaryDirectory(prefix="bookshop-") as workdir:
        run(Path(workdir), given)
    if given is None:
        print(f"The temporary folder {workdir} is removed, with the migrations written there.")
    return 0


def run(workdir, given):
    """The four steps; the migration files go to `given`, or to workdir/migrations."""
    schemas_folder = workdir / "schemas"
    shutil.copytree(SAMPLE_SCHEMAS, schemas_folder)
    migrations_folder = given or workdir / "migrations"
    # The store places the migrations it lists in the application's migrations folder.
    settings.APP_PATH = migrations_folder.parent
    settings.MIGRATIONS_DIRECTORY_NAME = migrations_folder.name

    where = migrations_folder if given else f"{migrations_folder} (a temporary folder, removed at the end)"
    print(f"1. Class schemas of the book shop; migrations go to {where}")
    loaded = load_schemas(schemas_folder)
    for name, class_schema in loaded.items():
        print(f"   loaded {name}: {describe_schema(class_schema.object_schema)}")
    write_migration(migrations_folder, "initial", operations_between({}, loaded))

    print("2. Migrations the store does not list as applied are applied, then recorded")
    schemas = BaseMigrationSchemas()
    executor = DefaultMigrationExecutor(schemas)
    migrate(migrations_folder, executor, schemas)
    print("   second pass over the same folder:")
    if not migrate(migrations_folder, executor, schemas):
        print("   nothing applied")

    print("3. Books saved; the Book schema changes; migration 0001 carries the books over")
    save_books(schemas)
    before = current_books(schemas)
    old_version = schemas.get_model_versions("Book")[-1]
    change_book_schema(schemas_folder)
    changed = load_schemas(schemas_folder)
    write_migration(migrations_folder, "book_rating_in_stock", operations_between(loaded, changed))
    migrate(migrations_folder, executor, schemas)
    after = current_books(schemas)
    new_version = schemas.get_model_versions("Book")[-1]
    carried = [book for book in after if book.get_metadata().address.class_version == new_version]
    print(f"   carried {len(carried)} of {len(before)} books from Book class version"
          f" {short(old_version)} to {short(new_version)}")
    print(f"   before: {describe_book(before[0])}")
    print(f"   after:  {describe_book(after[0])}")

    print("4. Versions: the class-versions registry rebuilt from the stored class records,"
          " and a schema registry replaying every migration")
    LineageSupport.init_class_versions(create_tables=True)
    registry = ClassVersionManager()
    replayed = BaseMigrationSchemas()
    for migration in ScriptScanner(migrations_folder, ModuleTypes.APP):
        # One executor per migration: its flush keeps what it buffered and would register
        # it again at the next flush (a class deleted meanwhile included).
        replay = StateMigrationExecutor(replayed)
        apply_operations(replay, replayed, read_operations(migration.path))
    for name in changed:
        versions = ", ".join(short(version) for version in registry.get_versions(name))
        replayed_versions = ", ".join(short(version) for version in replayed.get_model_versions(name))
        print(f"   {name}: class versions [{versions}], latest {short(registry.get_latest_version(name))};"
              f" replayed registry [{replayed_versions}]")


if __name__ == "__main__":
    command_line.run(main)
