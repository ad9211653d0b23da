"""A short tour of the framework stand-ins that the native modules run against.

Registers and compiles a model class from a class schema, saves two versions of one record,
reads them back through the default connection and the lakehouse, and registers the class's
table schema. Everything stays in memory.

    PYTHONPATH=framework python3.11 examples/framework_tour.py   (from a source checkout)
    python3.11 examples/framework_tour.py                         (after pip install .)
"""

import command_line  # first: it takes Ctrl-C from the start

from velmor.migration.base_migration_schemas import BaseMigrationSchemas
from velmor.migration.utils import object_schema_to_table_schema
from velmor_data.table_schemas.manager import TableSchemasManager
from velmor_models.querysets.executor import LAKEHOUSE_DB_ALIAS
from velmor_models.schemas.data_models.schema import ObjectSchema, PropertyData
from velmor_utils.models.enums import SchemaTypes, Versions


def main(argv):
    command_line.Parser(__doc__).parse_args(argv)
    schema = ObjectSchema(
        title="Book",
        meta_class="ClassObject",
        properties={
            "title": PropertyData(title="Title", type="string"),
            "pages": PropertyData(title="Pages", type="integer", default=0),
        },
        required=["title"],
    )

    schemas = BaseMigrationSchemas()
    schemas.register_model(class_name="Book", object_schema=schema, schema_type=SchemaTypes.USER)
    schemas.compile_buffered_classes()
    schemas.register_model_version(class_name="Book", class_version="v1")
    Book = schemas.get_model("Book")
    print(f"compiled {Book.__name__} with fields {list(Book.model_fields)}")

    book = Book(title="Dune", pages=412, _object_id="dune")
    book.save(force_insert=True)
    first = book.get_metadata().address.object_version
    print(f"saved version 1: {first}")

    book.pages = 896
    book.save()
    metadata = book.get_metadata()
    print(f"saved version 2: {metadata.address.object_version} (prior_version {metadata.prior_version})")

    for label, query in (("default", Book.objects), ("lakehouse", Book.objects.using(LAKEHOUSE_DB_ALIAS))):
        versions = (
            query.filter(_address__object_id="dune", _address__object_version=Versions.ALL)
            .order_by("_metadata__updated_at")
            .execute()
        )
        for record in versions:
            record_metadata = record.get_metadata()
            print(
                f"{label:>9}: pages={record.pages} version={record_metadata.address.object_version}"
                f" class_version={record_metadata.address.class_version} is_latest={record_metadata.is_latest}"
            )

    table = object_schema_to_table_schema(schema)
    table.address.class_version = "v1"
    TableSchemasManager().register_table(table)
    registered = TableSchemasManager().get_table("Book", "v1")
    columns = ", ".join(f"{column.name}:{column.type.__name__}" for column in registered.columns)
    print(f"registered table {registered.address.class_name} v1 with columns {columns}")
    return 0


if __name__ == "__main__":
    command_line.run(main)
