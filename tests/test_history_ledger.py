"""The store of applied migrations: where a save, a delete and a fetch go under each
configuration, what they carry, the identifiers they draw, and the rows read back."""

import inspect
import json
from collections.abc import Mapping
from pathlib import Path, PurePosixPath

import pytest
from leak_cases import leak_case

import velmor.migration.history_ledger as ledger_module
from velmor.configs.main import settings
from velmor.migration.history_ledger import BaseMigrationStore, HistoryLedger
from velmor.migration.migration_records import MigrationFile, ModuleTypes
from velmor.errors import VelmorConnectionError
from velmor_data.connections.manager import ConnectionsManager
from velmor_data.manager import VelmorDataManager
from velmor_data.table_schemas.manager import TableSchemasManager
from velmor_utils.config.data_models.velmor_config import (
    ConnectionConfig,
    RepositoryConfig,
    ResourcesConfig,
    VelmorConfig,
)
from velmor_utils.config.manager import VelmorConfigManager
from velmor_utils.models.data_models.address import Address
from velmor_utils.models.enums import Versions
from velmor_utils.query.utils import Q

MIGRATION_ADDRESS = Address.from_string("resource#Migration")


pytestmark = pytest.mark.usefixtures("clean_framework_state")


def configure(lakehouse, repository):
    names = {name for name in ("A", "B") if name in (lakehouse, repository)} or {"A"}
    config = VelmorConfig(
        connections={name: ConnectionConfig(name=name) for name in sorted(names)},
        resources_config=ResourcesConfig(lakehouse=lakehouse, repository=RepositoryConfig(default=repository)),
    )
    VelmorConfigManager.set_config(config)
    return config


@pytest.fixture
def identifiers(monkeypatch):
    """get_identifier of the module, drawing "id-1", "id-2", ... in order."""
    drawn = []

    def get_identifier():
        drawn.append(f"id-{len(drawn) + 1}")
        return drawn[-1]

    monkeypatch.setattr(ledger_module, "get_identifier", get_identifier)
    return drawn


class Recording:
    """A connections manager whose connections log every call and answer queries with `rows`."""

    def __init__(self, rows=()):
        self.calls = []
        self.rows = list(rows)
        self.entries = None

    def manager(self, entries):
        self.entries = entries
        recording = self

        class Connection:
            def __init__(self, name):
                self.name = name

            def put(self, *args, **kwargs):
                recording.calls.append(("put", self.name, args, list(kwargs.items())))

            def insert(self, *args, **kwargs):
                recording.calls.append(("insert", self.name, args, list(kwargs.items())))

            def delete(self, *args, **kwargs):
                recording.calls.append(("delete", self.name, args, list(kwargs.items())))

            def query(self, *args, **kwargs):
                recording.calls.append(("query", self.name, args, list(kwargs.items())))
                return recording.rows

        class Manager:
            def get_connection(self, *args):
                recording.calls.append(("get_connection", *args))
                return Connection(*args)

        return Manager()


@pytest.fixture
def recording(monkeypatch):
    rec = Recording()
    monkeypatch.setattr(ledger_module, "ConnectionsManager", rec.manager)
    return rec


def migration_file(number=1, module=None, type=ModuleTypes.APP, stored_address=None, folder="/somewhere/migrations"):
    return MigrationFile(
        path=Path(folder) / f"{number:04d}_step.py",
        type=type,
        number=number,
        module=module,
        applied_at=1700000000.5 + number,
        stored_address=stored_address,
    )


def record_address(object_id, version):
    return MIGRATION_ADDRESS.model_copy(update={"object_id": object_id, "object_version": version})


def current_transaction():
    return VelmorDataManager().get_transaction_manager().transaction_object.address.model_dump(mode="json")


ROW = {"number": 1, "migration_name": "0001_step.py", "module_type": "APP", "module_name": None,
       "applied_at": 1700000001.5}
ROW_KEYS = list(ROW)


def describe(recording):
    """The recorded calls with addresses as text and data as "row", "metadata" or
    "row+metadata"; the metadata mappings carried, in order."""
    calls, metadata = [], []
    for op, *rest in recording.calls:
        if op in ("put", "insert"):
            name, args, kwargs = rest
            assert args == () and [key for key, _ in kwargs] == ["address", "data"]
            address, data = (value for _, value in kwargs)
            if "transaction" in data:
                metadata.append(data)
                what = "metadata"
            elif "_metadata" in data:
                assert list(data) == ROW_KEYS + ["_metadata"]
                assert {key: data[key] for key in ROW_KEYS} == ROW
                metadata.append(data["_metadata"])
                what = "row+metadata"
            else:
                assert data == ROW and list(data) == ROW_KEYS
                what = "row"
            calls.append((op, name, str(address), what))
        elif op == "delete":
            name, args, kwargs = rest
            assert kwargs == [] and len(args) == 1
            calls.append((op, name, str(args[0])))
        else:
            calls.append((op, *rest))
    return calls, metadata


def assert_metadata(metadata, address_text, transaction, deleted=False):
    assert metadata["address"] == Address.from_string(address_text).model_dump(mode="json")
    assert metadata["class_schema_reference"] == {
        "ref": {**MIGRATION_ADDRESS.model_dump(mode="json"), "class_version": "latest"}
    }
    assert metadata["class_schema_type"] == "USER"
    assert metadata["transaction"] == transaction
    if deleted:
        assert (metadata["prior_version"], metadata["is_deleted"]) == ("stored-version", True)
    else:
        assert (metadata["prior_version"], metadata["is_deleted"]) == (None, False)


SAVED = "resource#Migration::id-1:id-2"
STORED = "resource#Migration::stored-id:stored-version"

# (lakehouse, repository, calls of a save, of a delete, metadata address of the delete, name a fetch reads)
CONFIGURATIONS = [
    pytest.param(
        "A", "B",
        [("get_connection", "A"), ("put", "A", SAVED, "row"), ("put", "A", "resource#Metadata::id-3", "metadata"),
         ("get_connection", "B"), ("insert", "B", SAVED, "row+metadata")],
        [("get_connection", "A"), ("put", "A", "resource#Migration::stored-id:id-4", "row"),
         ("put", "A", "resource#Metadata::id-6", "metadata"), ("get_connection", "B"), ("delete", "B", STORED)],
        "resource#Migration::stored-id:id-5", "A", id="apart",
    ),
    pytest.param(
        "A", "A",
        [("get_connection", "A"), ("put", "A", SAVED, "row"), ("put", "A", "resource#Metadata::id-3", "metadata")],
        [("get_connection", "A"), ("put", "A", "resource#Migration::stored-id:id-4", "row"),
         ("put", "A", "resource#Metadata::id-6", "metadata"), ("get_connection", "A"), ("delete", "A", STORED)],
        "resource#Migration::stored-id:id-5", "A", id="same",
    ),
    pytest.param(
        None, "B",
        [("get_connection", "B"), ("insert", "B", SAVED, "row+metadata")],
        [("get_connection", "B"), ("delete", "B", STORED)],
        None, "B", id="repository-only",
    ),
    pytest.param(
        "A", "",
        [("get_connection", "A"), ("put", "A", SAVED, "row"), ("put", "A", "resource#Metadata::id-3", "metadata")],
        [("get_connection", "A"), ("put", "A", "resource#Migration::stored-id:id-4", "row"),
         ("put", "A", "resource#Metadata::id-6", "metadata")],
        "resource#Migration::stored-id:id-5", "A", id="lakehouse-only",
    ),
    pytest.param(None, None, [], [], None, None, id="none"),
    pytest.param("", "", [], [], None, "", id="none-empty"),
]


@pytest.mark.parametrize("lakehouse, repository, save_calls, delete_calls, deleted_at, read_from", CONFIGURATIONS)
def test_connection_calls_under_each_configuration(
    recording, identifiers, lakehouse, repository, save_calls, delete_calls, deleted_at, read_from
):
    configure(lakehouse, repository)
    ledger = HistoryLedger()
    assert [entry.name for entry in recording.entries] == (sorted({lakehouse, repository} - {None, ""}) or ["A"])
    transaction = current_transaction()

    ledger.save_migration(migration_file(folder="/deep/down/migrations"))
    calls, metadata = describe(recording)
    assert calls == save_calls
    assert identifiers == (["id-1", "id-2", "id-3"] if lakehouse else ["id-1", "id-2"])
    for mapping in metadata:
        assert_metadata(mapping, SAVED, transaction)

    recording.calls.clear()
    del identifiers[:]
    identifiers.extend(["id-1", "id-2", "id-3"])  # the delete's draws are numbered on from the save's
    ledger.delete_migration(migration_file(stored_address=Address.from_string(STORED)))
    calls, metadata = describe(recording)
    assert calls == delete_calls
    assert identifiers[3:] == (["id-4", "id-5", "id-6"] if lakehouse else ["id-4", "id-5"])
    for mapping in metadata:
        assert_metadata(mapping, deleted_at, transaction, deleted=True)

    recording.calls.clear()
    assert ledger.fetch_migrations() == []
    (get, name), (query, read_name, args, kwargs) = recording.calls
    assert (get, name, query, read_name, args) == ("get_connection", read_from, "query", read_from, ())
    assert [key for key, _ in kwargs] == ["address", "conditions"]
    assert kwargs[0][1] is HistoryLedger.migration_address
    assert isinstance(kwargs[1][1], Q)
    assert kwargs[1][1].lookups() == [("_metadata__is_deleted", False), ("_address__object_version", Versions.LATEST)]


def test_construction_registers_the_migration_table(monkeypatch):
    config = configure("A", "B")
    built = []

    def spy(cls):
        def make(*args, **kwargs):
            assert args == ()
            built.append((cls.__name__, list(kwargs.items())))
            return cls(**kwargs)

        return make

    for name in ("TableSchema", "TableColumnSchema"):
        monkeypatch.setattr(ledger_module, name, spy(getattr(ledger_module, name)))

    ledger = HistoryLedger()
    assert list(vars(ledger)) == ["_config_manager", "_velmor_config", "_connections_manager"]
    assert ledger._velmor_config is config
    columns = [kwargs for name, kwargs in built if name == "TableColumnSchema"]
    assert [[key for key, _ in kwargs] for kwargs in columns] == [
        ["name", "field_id", "type", "default", "nullable"]] * 4 + [["name", "field_id", "type", "default"]]
    assert [tuple(value for _, value in kwargs) for kwargs in columns] == [
        ("number", "number", int, None, False),
        ("migration_name", "migration_name", str, None, False),
        ("module_type", "module_type", str, None, False),
        ("module_name", "module_name", str, None, True),
        ("applied_at", "applied_at", float, None),
    ]
    (name, table_kwargs), = [entry for entry in built if entry[0] == "TableSchema"]
    assert [key for key, _ in table_kwargs] == ["address", "columns", "indexed", "unique_columns"]
    table = TableSchemasManager().get_table("Migration")
    assert table.address == MIGRATION_ADDRESS.model_copy(update={"resource": "B"})
    assert table.columns[4].nullable is True and (table.indexed, table.unique_columns) == ([], [])

    # Every construction registers again, with the repository name of that moment; changing the
    # name later does not.
    config.resources_config.repository.default = ""
    HistoryLedger()
    assert TableSchemasManager().get_table("Migration").address.resource is None
    config.resources_config.repository.default = "B"
    ledger.save_migration(migration_file())
    assert TableSchemasManager().get_table("Migration").address.resource is None
    assert HistoryLedger.migration_address == MIGRATION_ADDRESS


def test_construction_steps_are_looked_up_on_the_class(monkeypatch):
    steps = []

    class Ledger(HistoryLedger):
        def _init_migration_table(self):
            steps.append(list(vars(self)))

    Ledger()
    assert steps == [["_config_manager", "_velmor_config", "_connections_manager"]]
    assert TableSchemasManager().get_tables() == []


def test_connection_names_are_read_at_every_use(recording, identifiers):
    config = configure("A", "B")
    ledger = HistoryLedger()
    config.resources_config.lakehouse = None
    ledger.save_migration(migration_file())
    config.resources_config.lakehouse = "B"
    ledger.fetch_migrations()
    assert [call[:2] for call in recording.calls] == [
        ("get_connection", "B"), ("insert", "B"), ("get_connection", "B"), ("query", "B")]


def test_a_replaced_migration_address_is_honoured(recording, identifiers):
    configure("A", None)
    other = Address.from_string("elsewhere#Applied")

    class Ledger(HistoryLedger):
        migration_address = other

    Ledger().save_migration(migration_file())
    assert str(recording.calls[1][3][0][1]) == "elsewhere#Applied::id-1:id-2"
    metadata = recording.calls[2][3][1][1]
    assert metadata["class_schema_reference"]["ref"]["resource"] == "elsewhere"

    ledger = HistoryLedger()
    ledger.migration_address = other
    recording.calls.clear()
    ledger.fetch_migrations()
    assert recording.calls[1][3][0][1] is other
    assert HistoryLedger.migration_address == MIGRATION_ADDRESS


@pytest.mark.parametrize(
    "object_id, drawn, object_id_used",
    [(None, ["id-1", "id-2"], "id-1"), ("", ["id-1", "id-2"], "id-1"), ("given", ["id-1"], "given")],
)
def test_build_migration_metadata_draws_the_object_id_only_when_not_given(identifiers, object_id, drawn,
                                                                        object_id_used):
    address, metadata = HistoryLedger._build_migration_metadata(migration_file(), object_id)
    assert identifiers == drawn
    assert address == record_address(object_id_used, drawn[-1])
    assert metadata == json.loads(metadata_record_json(address))


def metadata_record_json(address):
    from velmor_utils.models.data_models.metadata import Metadata
    from velmor_utils.models.data_models.reference import Reference, ReferenceData

    reference = ReferenceData(**MIGRATION_ADDRESS.model_copy(update={"class_version": Versions.LATEST}).model_dump())
    return Metadata(
        address=address,
        class_schema_reference=Reference(ref=reference),
        class_schema_type="USER",
        transaction=VelmorDataManager().get_transaction_manager().transaction_object.address,
    ).model_dump_json()


def test_build_migration_data_reads_the_record():
    migration = migration_file(7, module="shop", type=ModuleTypes.CONTRIB, folder="/a/b/c")
    assert HistoryLedger._build_migration_data(migration) == {
        "number": 7, "migration_name": "0007_step.py", "module_type": "CONTRIB", "module_name": "shop",
        "applied_at": 1700000007.5}


def test_delete_without_stored_address_does_nothing(recording, identifiers, monkeypatch):
    configure("A", "B")
    ledger = HistoryLedger()

    def no_transaction():
        raise AssertionError("the transaction manager was asked")

    monkeypatch.setattr(ledger_module, "VelmorDataManager", no_transaction)
    assert ledger.delete_migration(migration_file()) is None
    assert recording.calls == [] and identifiers == []


@pytest.mark.parametrize(
    "data, metadata, message",
    [
        (None, {}, "Argument 'data' has incorrect type (expected dict, got NoneType)"),
        ([], None, "Argument 'data' has incorrect type (expected dict, got list)"),
        ({}, None, "Argument 'metadata' has incorrect type (expected dict, got NoneType)"),
    ],
)
def test_save_historical_data_takes_plain_mappings_only(recording, identifiers, data, metadata, message):
    configure("A", "B")
    ledger = HistoryLedger()
    with pytest.raises(TypeError) as caught:
        ledger._save_historical_data(MIGRATION_ADDRESS, data, metadata)
    assert str(caught.value) == message
    assert recording.calls == [] and identifiers == []


@pytest.mark.parametrize(
    "shape, message",
    [((1, 2, 3), "too many values to unpack (expected 2)"), ((1,), "need more than 1 value to unpack")],
)
@pytest.mark.parametrize("operation", ["save_migration", "delete_migration"])
def test_a_replaced_metadata_builder_must_give_two_items(recording, operation, shape, message):
    configure("A", "B")

    class Ledger(HistoryLedger):
        @classmethod
        def _build_migration_metadata(cls, migration, object_id=None):
            return shape

    stored = Address.from_string(STORED)
    with pytest.raises(ValueError) as caught:
        getattr(Ledger(), operation)(migration_file(stored_address=stored))
    assert str(caught.value) == message
    assert recording.calls == []


def test_repository_failure_keeps_the_lakehouse_writes(identifiers):
    configure("A", "B")
    ledger = HistoryLedger()
    migration = migration_file()
    ledger.save_migration(migration)
    identifiers.clear()  # the same identifiers again: the repository refuses the second insert
    with pytest.raises(VelmorConnectionError, match="already exists"):
        ledger.save_migration(migration)
    lakehouse = ConnectionsManager(list(VelmorConfigManager().get_config().connections.values())).get_connection("A")
    every = lakehouse.query(address=MIGRATION_ADDRESS, conditions=Q(_address__object_version=Versions.ALL))
    assert len(every) == 2


# ------------------------------------------------------------------ rows read back


class Row(Mapping):
    """A row mapping that logs the keys read."""

    def __init__(self, log, **values):
        self._values, self._log = values, log

    def __getitem__(self, key):
        self._log.append(key)
        return self._values[key]

    def __iter__(self):
        return iter(self._values)

    def __len__(self):
        return len(self._values)


def stored_row(number=1, name="0001_step.py", module_type="APP", module_name=None, **extra):
    return {
        "number": number,
        "migration_name": name,
        "module_type": module_type,
        "module_name": module_name,
        "applied_at": 1.5,
        "_metadata": {"address": record_address(f"o{number}", f"v{number}").model_dump(mode="json"), "x": 1},
        **extra,
    }


def test_rows_come_back_as_records_in_query_order(recording, monkeypatch, tmp_path):
    configure("A", "B")
    monkeypatch.setattr(settings, "APP_PATH", tmp_path)
    monkeypatch.setattr(ledger_module, "contrib_to_module_root_path", lambda name: Path("/contrib") / name)
    log = []
    recording.rows = [
        stored_row(2, module_type="CORE"),
        Row(log, **stored_row(1, "0001_shop.py", "CONTRIB", "shop", ignored="yes")),
        stored_row(2, module_type="CORE"),
    ]
    migrations = HistoryLedger().fetch_migrations()
    assert migrations == [
        MigrationFile(path=tmp_path / "migrations" / "0001_step.py", type=ModuleTypes.CORE, number=2, module=None,
                      applied_at=1.5, stored_address=record_address("o2", "v2")),
        MigrationFile(path=Path("/contrib/shop/0001_shop.py"), type=ModuleTypes.CONTRIB, number=1, module="shop",
                      applied_at=1.5, stored_address=record_address("o1", "v1")),
        MigrationFile(path=tmp_path / "migrations" / "0001_step.py", type=ModuleTypes.CORE, number=2, module=None,
                      applied_at=1.5, stored_address=record_address("o2", "v2")),
    ]
    assert type(migrations[0].stored_address) is Address
    assert log == ["module_name", "module_name", "number", "migration_name", "module_type", "module_name",
                   "applied_at", "_metadata"]


@pytest.mark.parametrize(
    "result, error, message",
    [
        ((), TypeError, "Expected list, got tuple"),
        (None, TypeError, "'NoneType' object is not iterable"),
        ([stored_row(), {"module_name": None, "number": 1}], KeyError, "'migration_name'"),
        ([{"number": 1}], KeyError, "'module_name'"),
        ([stored_row(module_type="USER")], ValueError, "'USER' is not a valid ModuleTypes"),
        ([{**stored_row(), "_metadata": {"address": None}}], TypeError,
         "argument after ** must be a mapping, not NoneType"),
        ([{**stored_row(), "_metadata": {}}], KeyError, "'address'"),
    ],
)
def test_failure_rows(recording, result, error, message):
    configure("A", "B")
    recording.rows = result
    with pytest.raises(error) as caught:
        HistoryLedger().fetch_migrations()
    assert str(caught.value) == message


def test_rows_emptied_while_read_end_the_listing(recording):
    # As a for loop over a list: the rows dropped from the result meanwhile are not read.
    configure("A", "B")

    class Emptying(dict):
        def __getitem__(self, key):
            recording.rows.clear()
            return super().__getitem__(key)

    recording.rows = [Emptying(stored_row(1)), stored_row(2)]
    assert [m.number for m in HistoryLedger().fetch_migrations()] == [1]


class Disguised(str):
    """A text whose characters pass for a file name while the path join reads its str()."""

    def __str__(self):
        return "../../etc/passwd"


class Fspath:
    def __fspath__(self):
        return "/etc/passwd"


@pytest.mark.parametrize("name", [
    "../../outside.py", "/etc/passwd", "sub/0001_a.py", "..", "0001_a.py/", "./0001_a.py", ".", "",
    Disguised("0001_a.py"), Fspath(), PurePosixPath("/etc/shadow"), Path("0001_a.py"),
], ids=lambda name: repr(name) if type(name) is str else type(name).__name__)
def test_stored_names_that_are_not_plain_file_names_are_refused(recording, name):
    configure("A", "B")
    recording.rows = [stored_row(name=name)]
    with pytest.raises(ValueError) as caught:
        HistoryLedger().fetch_migrations()
    assert str(caught.value) == f"Stored migration name {name!r} is not a file name"


class Redirecting(PurePosixPath):
    """A folder of a pathlib type whose join leads elsewhere: a subclass's type vouches for nothing."""

    def __truediv__(self, name):
        return PurePosixPath("/etc") / name


def test_a_plain_name_joined_elsewhere_by_the_folder_is_refused(recording, monkeypatch):
    configure("A", "B")
    monkeypatch.setattr(ledger_module, "contrib_to_module_root_path", lambda name: Redirecting("/contrib", name))
    recording.rows = [stored_row(name="passwd", module_type="CONTRIB", module_name="shop")]
    with pytest.raises(ValueError, match=r"^Stored migration name 'passwd' is not a file name$"):
        HistoryLedger().fetch_migrations()


@pytest.mark.parametrize("name", ["...", "0001 a b.py", "0001_ü.py", "0001_a\\b.py", "0001:a.py", " .py"])
def test_every_file_name_a_save_writes_comes_back(monkeypatch, tmp_path, name):
    configure("A", "B")
    monkeypatch.setattr(settings, "APP_PATH", tmp_path)
    ledger = HistoryLedger()
    ledger.save_migration(MigrationFile(path=Path("/elsewhere") / name, type=ModuleTypes.APP, number=1))
    assert [m.path for m in ledger.fetch_migrations()] == [tmp_path / "migrations" / name]


# ------------------------------------------------------------------ through the stand-in connections


@pytest.mark.parametrize("lakehouse, repository", [("A", "B"), ("A", "A"), ("A", None), (None, "B")])
def test_save_fetch_delete_fetch_round_trip(monkeypatch, tmp_path, lakehouse, repository):
    configure(lakehouse, repository)
    monkeypatch.setattr(settings, "APP_PATH", tmp_path)
    ledger = HistoryLedger()
    first, second = migration_file(0), migration_file(1, folder="/elsewhere")
    ledger.save_migration(first)
    ledger.save_migration(second)

    fetched = ledger.fetch_migrations()
    folder = tmp_path / "migrations"
    assert [(m.number, m.path, m.type, m.module, m.applied_at) for m in fetched] == [
        (0, folder / "0000_step.py", ModuleTypes.APP, None, first.applied_at),
        (1, folder / "0001_step.py", ModuleTypes.APP, None, second.applied_at),
    ]
    assert fetched[0].stored_address.object_id != fetched[1].stored_address.object_id

    ledger.delete_migration(fetched[0])
    assert [m.number for m in HistoryLedger().fetch_migrations()] == [1]
    ledger.delete_migration(fetched[1])
    assert HistoryLedger().fetch_migrations() == []


def test_base_store_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        BaseMigrationStore()
    assert [name for name in BaseMigrationStore.__dict__ if not name.startswith("_")] == [
        "fetch_migrations", "save_migration", "delete_migration"]

    class Store(BaseMigrationStore):
        def fetch_migrations(self):
            return super().fetch_migrations()

        def save_migration(self, migration):
            return super().save_migration(migration)

        def delete_migration(self, migration):
            return super().delete_migration(migration)

    store = Store()
    assert (store.fetch_migrations(), store.save_migration(1), store.delete_migration(1)) == (None, None, None)
    assert str(inspect.signature(BaseMigrationStore.save_migration)) == "(self, migration: 'MigrationFile') -> 'None'"
    assert issubclass(HistoryLedger, BaseMigrationStore)
    assert inspect.signature(HistoryLedger._save_historical_data).parameters["data"].annotation == "dict[str, Any]"
    assert isinstance(inspect.getattr_static(HistoryLedger, "_build_migration_data"), staticmethod)
    assert isinstance(inspect.getattr_static(HistoryLedger, "_build_migration_metadata"), classmethod)


def test_no_reference_leak(assert_no_leak, monkeypatch):
    configure("A", "B")
    rows = [stored_row(1), stored_row(2, module_name="shop")]
    monkeypatch.setattr(ledger_module, "get_identifier", lambda: "fixed")
    monkeypatch.setattr(ledger_module, "contrib_to_module_root_path", lambda name: Path("/contrib"))

    class Connection:
        def put(self, *, address, data):
            pass

        insert = put

        def delete(self, address):
            pass

        def query(self, *, address, conditions):
            return rows

    connection = Connection()

    class Manager:
        def __init__(self, entries):
            pass

        def get_connection(self, name):
            return connection

    monkeypatch.setattr(ledger_module, "ConnectionsManager", Manager)
    ledger = HistoryLedger()
    migration = migration_file(stored_address=record_address("o", "v"))

    def cycle():
        ledger.save_migration(migration)
        ledger.fetch_migrations()
        ledger.delete_migration(migration)

    assert_no_leak(cycle, ledger, migration, connection, rows, repeat=2000)


# ------------------------------------------------------------------ leak pass scenarios

LEDGER = "velmor.migration.history_ledger:HistoryLedger"
BASE = "velmor.migration.history_ledger:BaseMigrationStore"


class QuietConnections:
    """Connections that keep nothing: a leak pass repeats saves without storage growing."""

    def __init__(self, rows=()):
        self.rows = list(rows)

    def get_connection(self, name):
        return self

    def put(self, *, address, data):
        pass

    insert = put

    def delete(self, address):
        pass

    def query(self, *, address, conditions):
        return self.rows


def quiet_ledger():
    VelmorConfigManager.set_config(None)
    ledger = HistoryLedger()
    ledger._connections_manager = QuietConnections([stored_row(1), stored_row(2, module_name="velmor")])
    return ledger


def ledger_call(method, *args, what="main path", expect=()):
    def make(folder):
        ledger = quiet_ledger()
        return (lambda: getattr(ledger, method)(*args)), (ledger, *args)

    leak_case(f"{LEDGER}.{method}", what, expect=expect)(make)


STORED_MIGRATION = migration_file(stored_address=record_address("o", "v"))
ledger_call("save_migration", STORED_MIGRATION)
ledger_call("delete_migration", STORED_MIGRATION)
ledger_call("fetch_migrations")
ledger_call("_save_historical_data", MIGRATION_ADDRESS, {"number": 1}, {"address": None})
ledger_call("_build_migration_data", STORED_MIGRATION)
ledger_call("_build_migration_metadata", STORED_MIGRATION, "given")
ledger_call("_init_migration_table")


@leak_case(f"{LEDGER}.fetch_migrations", "a row without its keys", expect=(KeyError,))
def _(folder):
    ledger = quiet_ledger()
    ledger._connections_manager.rows = [stored_row(1), {"module_name": None}]
    return ledger.fetch_migrations, (ledger,)


@leak_case(f"{LEDGER}.fetch_migrations", "a stored name that is not a file name", expect=(ValueError,))
def _(folder):
    ledger = quiet_ledger()
    ledger._connections_manager.rows = [stored_row(1), stored_row(2, name=Disguised("0002_step.py"))]
    return ledger.fetch_migrations, (ledger,)


@leak_case(f"{LEDGER}.__init__")
def _(folder):
    VelmorConfigManager.set_config(None)
    return HistoryLedger, ()


for leak_method, leak_args in (("fetch_migrations", ()), ("save_migration", (1,)), ("delete_migration", (1,))):
    leak_case(f"{BASE}.{leak_method}")(
        lambda folder, name=leak_method, args=leak_args: lambda: getattr(BaseMigrationStore, name)(None, *args))
