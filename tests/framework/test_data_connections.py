import pytest

from velmor.errors import VelmorConnectionError
from velmor_data.connections.manager import ConnectionsManager
from velmor_data.manager import VelmorDataManager
from velmor_utils.config.manager import VelmorConfigManager
from velmor_utils.models.data_models.address import Address
from velmor_utils.models.enums import Versions
from velmor_utils.query.utils import Q

MIGRATION = Address.from_string("resource#Migration")


def connection(name="lakehouse"):
    config = VelmorConfigManager().get_config()
    return ConnectionsManager(list(config.connections.values())).get_connection(name)


def record_address(object_id, version):
    return MIGRATION.model_copy(update={"object_id": object_id, "object_version": version})


def metadata_for(address, **fields):
    return {"address": address.model_dump(mode="json"), "is_deleted": False, **fields}


def test_address_text_form_round_trips():
    address = Address.from_string("resource#Metadata::abc")
    assert (address.resource, address.class_name, address.class_version, address.object_id) == (
        "resource",
        "Metadata",
        None,
        "abc",
    )
    assert Address.from_string(str(record_address("m1", "v1"))) == record_address("m1", "v1")
    with pytest.raises(ValueError):
        Address.from_string("no-resource-separator")


def test_metadata_put_attaches_to_the_row_it_follows_and_latest_excludes_withdrawn():
    lake = connection()
    first, deleted = record_address("m1", "v1"), record_address("m1", "v2")
    lake.put(address=first, data={"number": 1})
    lake.put(address=Address.from_string("resource#Metadata::x1"), data=metadata_for(first))
    lake.put(address=record_address("m2", "v1"), data={"number": 2})
    lake.put(address=Address.from_string("resource#Metadata::x2"), data=metadata_for(record_address("m2", "v1")))
    # A withdrawal: a new version of m1 whose metadata names another version of the same object.
    lake.put(address=deleted, data={"number": 1})
    lake.put(
        address=Address.from_string("resource#Metadata::x3"),
        data=metadata_for(record_address("m1", "v9"), is_deleted=True, prior_version="v1"),
    )

    current = lake.query(
        address=MIGRATION, conditions=Q(_metadata__is_deleted=False, _address__object_version=Versions.LATEST)
    )
    assert [row["number"] for row in current] == [2]
    assert current[0]["_metadata"]["address"]["object_id"] == "m2"
    every = lake.query(address=MIGRATION, conditions=Q(_address__object_version=Versions.ALL))
    assert [row["_metadata"]["address"]["object_version"] for row in every] == ["v1", "v1", "v9"]


@pytest.mark.parametrize(
    "conditions, expected",
    [
        (None, [1, 2, 3]),
        (Q(number__gte=2), [2, 3]),
        (Q(number=1) | Q(number=3), [1, 3]),
        (~Q(number__in=[1, 2]), [3]),
        (Q(number__lt=3) & Q(module_name__isnull=True), [2]),
        (Q(_metadata__address__object_id="m3"), [3]),
    ],
)
def test_repository_query_applies_q_conditions(conditions, expected):
    repo = connection("repository")
    for number, module in ((1, "contrib"), (2, None), (3, None)):
        address = record_address(f"m{number}", "v1")
        repo.insert(address=address, data={"number": number, "module_name": module, "_metadata": metadata_for(address)})
    assert [row["number"] for row in repo.query(address=MIGRATION, conditions=conditions)] == expected


def test_insert_delete_and_isolation_between_connections():
    repo = connection("repository")
    address = record_address("m1", "v1")
    repo.insert(address=address, data={"number": 1})
    with pytest.raises(VelmorConnectionError, match="already exists"):
        repo.insert(address=address, data={"number": 1})
    assert connection("lakehouse").query(address=MIGRATION) == []
    # Each manager hands out views of the same process-wide storage.
    assert [row["number"] for row in connection("repository").query(address=MIGRATION)] == [1]
    assert repo.delete(address) == 1
    assert repo.query(address=MIGRATION) == []


def test_rows_read_back_are_copies():
    repo = connection("repository")
    data = {"number": 1, "nested": {"a": 1}}
    repo.insert(address=record_address("m1", "v1"), data=data)
    data["nested"]["a"] = 2
    row = repo.query(address=MIGRATION)[0]
    row["nested"]["a"] = 3
    assert repo.query(address=MIGRATION)[0]["nested"] == {"a": 1}


@pytest.mark.parametrize("name", ["unknown", None, ""])
def test_unknown_connection_names_are_refused(name):
    with pytest.raises(VelmorConnectionError, match="Unknown connection"):
        connection(name)


def test_configuration_and_transaction():
    config = VelmorConfigManager().get_config()
    assert config is VelmorConfigManager().get_config()
    assert (config.resources_config.lakehouse, config.resources_config.repository.default) == (
        "lakehouse",
        "repository",
    )
    transaction = VelmorDataManager().get_transaction_manager().transaction_object
    assert transaction is VelmorDataManager().get_transaction_manager().transaction_object
    assert transaction.address.class_name == "Transaction" and transaction.address.object_id
