import pytest

from velmor.errors import VelmorError, VelmorMultipleObjectsFoundError, VelmorObjectNotFoundError
from velmor.migration.base_migration_schemas import BaseMigrationSchemas
from velmor_models.classes.helpers.reference_loader import ReferenceLoader
from velmor_models.classes.manager import ClassManager
from velmor_models.querysets.executor import LAKEHOUSE_DB_ALIAS
from velmor_models.schemas.data_models.schema import ObjectSchema, PropertyData
from velmor_utils.models.enums import SchemaTypes, Versions


@pytest.fixture
def person():
    schemas = BaseMigrationSchemas()
    schema = ObjectSchema(
        title="Person",
        meta_class="ClassObject",
        properties={"name": PropertyData(type="string"), "age": PropertyData(type="integer")},
    )
    schemas.register_model(class_name="Person", object_schema=schema, schema_type=SchemaTypes.USER)
    schemas.compile_buffered_classes()
    return schemas.get_model("Person")


def using(model, alias):
    return model.objects if alias is None else model.objects.using(alias)


@pytest.mark.parametrize("alias", [None, LAKEHOUSE_DB_ALIAS])
def test_save_twice_keeps_both_versions_and_links_them(person, alias):
    record = person(name="Ada", age=36, _object_id="ada")
    record.save(force_insert=True)
    first = record.get_metadata().address.object_version
    assert record.get_metadata().prior_version is None

    record.age = 37
    record.save()
    second = record.get_metadata().address.object_version
    assert second != first
    assert record.get_metadata().prior_version == first

    every = using(person, alias).filter(_address__object_id="ada", _address__object_version=Versions.ALL)
    stored = every.order_by("_metadata__updated_at").execute()
    assert [r.object_version for r in stored] == [first, second]
    assert [r.get_metadata().is_latest for r in stored] == [False, True]
    assert [r.age for r in stored] == [36, 37]

    newest_first = every.order_by("-_metadata__updated_at").first().execute()
    assert newest_first.object_version == second

    latest = using(person, alias).get(_address__object_id="ada", _address__object_version=Versions.LATEST).execute()
    assert (latest.object_version, latest.age) == (second, 37)
    old = using(person, alias).get(_address__object_id="ada", _address__object_version=first).execute()
    assert old.age == 36


def test_records_read_back_are_copies(person):
    person(name="Ada", _object_id="ada").save()
    read = person.objects.get(_address__object_id="ada").execute()
    read.name = "changed"
    read.get_metadata().is_latest = False
    again = person.objects.get(_address__object_id="ada").execute()
    assert again.name == "Ada" and again.get_metadata().is_latest


def test_filter_lookups_and_default_visibility(person):
    for name in ("a", "b", "c"):
        person(name=name, _object_id=name).save()
    names = lambda records: sorted(r.name for r in records)
    assert names(person.objects.filter(name__in=["a", "c", "z"]).execute()) == ["a", "c"]
    assert names(person.objects.filter(age__isnull=True, name="b").execute()) == ["b"]
    assert person.objects.filter(name="z").first().execute() is None
    with pytest.raises(VelmorObjectNotFoundError):
        person.objects.get(name="z").execute()
    with pytest.raises(VelmorMultipleObjectsFoundError):
        person.objects.get(age=None).execute()


def test_delete_drops_from_default_and_keeps_history_in_lakehouse(person):
    record = person(name="Ada", _object_id="ada")
    record.save()
    saved_version = record.object_version
    record.delete()

    assert person.objects.filter(_address__object_id="ada").execute() == []
    lake = person.objects.using(LAKEHOUSE_DB_ALIAS)
    assert lake.filter(_address__object_id="ada").execute() == []  # deleted ones are hidden by default
    deleted = lake.filter(_address__object_id="ada", _metadata__is_deleted=True).first().execute()
    assert deleted.get_metadata().prior_version == saved_version
    current = lake.filter(_address__object_version=Versions.LATEST, _metadata__is_deleted=False).execute()
    assert current == []
    with pytest.raises(VelmorObjectNotFoundError):
        record.delete()


def test_force_insert_refuses_a_stored_object(person):
    person(name="Ada", _object_id="ada").save(force_insert=True)
    with pytest.raises(VelmorError, match="already exists"):
        person(name="Other", _object_id="ada").save(force_insert=True)


def test_bulk_update_rewrites_in_place_keeping_object_version(person):
    person(name="Ada", age=1, _object_id="ada").save()
    stored = person.objects.get(_address__object_id="ada").execute()
    version = stored.object_version
    rebuilt = person(name="Ada", age=2, _object_id="ada", _object_version=version)
    rebuilt.get_metadata().address.class_version = "v2"
    person.objects.bulk_update([rebuilt])

    for alias in (None, LAKEHOUSE_DB_ALIAS):
        every = using(person, alias).filter(_address__object_id="ada", _address__object_version=Versions.ALL)
        rows = every.execute()
        assert [(r.object_version, r.age, r.get_metadata().address.class_version) for r in rows] == [(version, 2, "v2")]
    assert person.objects.filter(_address__class_version="v2", _address__object_version=Versions.LATEST).execute()


def test_new_records_take_the_latest_class_version(person):
    schemas = BaseMigrationSchemas()
    schemas.register_model_version(class_name="Person", class_version="v1")
    record = person(name="Ada")
    assert record.get_metadata().address.class_version == "v1"
    assert record.get_metadata().class_schema_reference.ref.object_version == "v1"
    record.save()
    found = person.objects.using(LAKEHOUSE_DB_ALIAS).filter(_address__class_version="v1").execute()
    assert [r.name for r in found] == ["Ada"]


def test_class_meta_record_refers_to_current_class_record():
    class_object = ClassManager().import_model_class("ClassObject", SchemaTypes.CORE)
    class_meta = ClassManager().import_model_class("ClassObjectMeta", SchemaTypes.CORE)
    record = class_object(title="Person", meta_class="ClassObject", _object_id="Person")
    record.save(force_insert=True)
    meta = class_meta(title="Person", _object_id="Person")
    meta.save(force_insert=True)
    reference = meta.get_metadata().class_meta_schema_reference
    assert (reference.ref.object_id, reference.ref.object_version) == ("Person", record.object_version)
    assert reference in {reference}

    found = (
        class_meta.objects.using(LAKEHOUSE_DB_ALIAS)
        .filter(
            _metadata__class_meta_schema_reference__ref__object_id="Person",
            _metadata__class_meta_schema_reference__ref__object_version=record.object_version,
        )
        .order_by("-_metadata__updated_at")
        .first()
        .execute()
    )
    assert found.object_version == meta.object_version
    loaded = ReferenceLoader(reference).load_reference(using=LAKEHOUSE_DB_ALIAS)
    assert type(loaded).__name__ == "ClassObject" and loaded.object_version == record.object_version

    unhooked = class_meta(title="Other", _object_id="Other")
    unhooked.save(skip_hooks=True)
    assert unhooked.get_metadata().class_meta_schema_reference is None


def test_extra_fields_are_kept(person):
    record = person(name="Ada", nickname="A", _object_id="ada")
    record.save()
    read = person.objects.get(_address__object_id="ada").execute()
    assert read.__pydantic_extra__ == {"nickname": "A"}
    assert read.model_dump() == {"name": "Ada", "age": None, "nickname": "A"}
