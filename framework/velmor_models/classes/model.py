"""Base of every model class: a pydantic record with an address, metadata and versioned saves."""

from __future__ import annotations

from typing import Any, ClassVar

from pydantic import BaseModel, ConfigDict, PrivateAttr

from velmor.errors import VelmorError, VelmorObjectNotFoundError
from velmor_models.enums import BaseClasses, MetaClasses
from velmor_models.querysets.executor import DEFAULT_DB_ALIAS, LAKEHOUSE_DB_ALIAS, get_store, now
from velmor_models.querysets.queryset import ObjectsDescriptor
from velmor_utils.classes.version_manager import ClassVersionManager
from velmor_utils.models.data_models.address import Address
from velmor_utils.models.data_models.metadata import Metadata
from velmor_utils.models.data_models.reference import Reference, ReferenceData
from velmor_utils.utils.identifier import get_identifier

# Resource of the addresses of model records.
DEFAULT_RESOURCE = "resource"


def class_record_model_name(meta_class: Any) -> str:
    """Name of the model class that stores the class records of a class with this meta class."""
    if meta_class == MetaClasses.CLASS_OBJECT:
        return BaseClasses.CLASS_OBJECT.value
    return BaseClasses.OBJECT.value


class Model(BaseModel):
    """Records are built by keyword; `_object_id` and `_object_version` set their address.

    A record keeps its metadata (address, versions, references) beside its fields; `save()`
    writes a new version of it, `delete()` withdraws it.
    """

    model_config = ConfigDict(extra="allow")

    objects: ClassVar[ObjectsDescriptor] = ObjectsDescriptor()
    # The class schema the model was built from and its kind; None for hand-written models.
    velmor_object_schema: ClassVar[Any] = None
    velmor_schema_type: ClassVar[Any] = None

    _metadata: Metadata | None = PrivateAttr(default=None)

    def __init__(self, /, **data: Any) -> None:
        object_id = data.pop("_object_id", None)
        object_version = data.pop("_object_version", None)
        super().__init__(**data)
        self._metadata = self._new_metadata(object_id, object_version)

    @classmethod
    def _new_metadata(cls, object_id: str | None, object_version: str | None) -> Metadata:
        # New records belong to the version of their class marked latest.
        class_version = ClassVersionManager().get_latest_version(cls.__name__)
        schema = cls.velmor_object_schema
        meta_class = getattr(schema, "meta_class", None)
        return Metadata(
            address=Address(
                resource=DEFAULT_RESOURCE,
                class_name=cls.__name__,
                class_version=class_version,
                object_id=object_id,
                object_version=object_version,
            ),
            class_schema_reference=Reference(
                ref=ReferenceData(
                    resource=DEFAULT_RESOURCE,
                    class_name=class_record_model_name(meta_class),
                    object_id=cls.__name__,
                    object_version=class_version,
                )
            ),
            class_schema_type=cls.velmor_schema_type,
        )

    # Reading

    def get_metadata(self) -> Metadata:
        """The record's own metadata: assignments to it change the record."""
        if self._metadata is None:
            self._metadata = self._new_metadata(None, None)
        return self._metadata

    @property
    def object_id(self) -> str | None:
        return self.get_metadata().address.object_id

    @property
    def object_version(self) -> str | None:
        return self.get_metadata().address.object_version

    def model_dump(self, **kwargs: Any) -> dict[str, Any]:
        # Stored values may predate the current model (they are not validated again when read);
        # dumping them as they are is expected, not worth a warning.
        kwargs.setdefault("warnings", False)
        return super().model_dump(**kwargs)

    # Writing

    def save(self, *, force_insert: bool = False, skip_hooks: bool = False, using: str | None = None) -> None:
        """Writes a new version of the record.

        `force_insert` writes it as a new object and refuses an object id already stored;
        `skip_hooks` leaves out the model's save hooks. Without `using` the version goes to the
        default connection and is mirrored into the lakehouse.
        """
        alias = DEFAULT_DB_ALIAS if using is None else using
        store = get_store(alias)
        metadata = self.get_metadata()
        address = metadata.address
        if address.object_id is None:
            address.object_id = get_identifier()
        previous = store.latest(type(self).__name__, address.object_id)
        if force_insert and previous is not None and not previous.metadata.is_deleted:
            raise VelmorError(
                f"{type(self).__name__} object {address.object_id!r} already exists; it cannot be inserted again"
            )
        if not skip_hooks:
            self._run_save_hooks(store)
        timestamp = now()
        replaced = None if force_insert else previous
        metadata.prior_version = replaced.object_version if replaced is not None else None
        metadata.created_at = (replaced.metadata.created_at if replaced is not None else None) or timestamp
        metadata.updated_at = timestamp
        metadata.is_deleted = False
        metadata.is_latest = True
        address.object_version = get_identifier()
        self._append(alias)

    def delete(self, *, using: str | None = None) -> None:
        """Withdraws the record: the default connection drops the object, the lakehouse keeps
        its history and stores a deleted version."""
        alias = DEFAULT_DB_ALIAS if using is None else using
        store = get_store(alias)
        metadata = self.get_metadata()
        class_name = type(self).__name__
        object_id = metadata.address.object_id
        previous = store.latest(class_name, object_id) if object_id is not None else None
        if previous is None or previous.metadata.is_deleted:
            raise VelmorObjectNotFoundError(f"{class_name} object {object_id!r} is not stored")
        metadata.prior_version = previous.object_version
        metadata.updated_at = now()
        metadata.is_deleted = True
        metadata.is_latest = True
        metadata.address.object_version = get_identifier()
        if alias == DEFAULT_DB_ALIAS:
            store.remove_object(class_name, object_id)
            get_store(LAKEHOUSE_DB_ALIAS).append(type(self), self.model_dump(), metadata)
        else:
            store.append(type(self), self.model_dump(), metadata)

    def _append(self, alias: str) -> None:
        data = self.model_dump()
        get_store(alias).append(type(self), data, self.get_metadata())
        if alias == DEFAULT_DB_ALIAS:
            get_store(LAKEHOUSE_DB_ALIAS).append(type(self), data, self.get_metadata())

    def _write_in_place(self, alias: str | None) -> None:
        """Bulk-update write: the record keeps its object version; a stored version with the
        same id and version is rewritten in place (its history kept), otherwise it is added."""
        alias = DEFAULT_DB_ALIAS if alias is None else alias
        metadata = self.get_metadata()
        address = metadata.address
        if address.object_id is None:
            address.object_id = get_identifier()
        if address.object_version is None:
            self.save(using=alias)
            return
        metadata.updated_at = now()
        data = self.model_dump()
        aliases = [alias, LAKEHOUSE_DB_ALIAS] if alias == DEFAULT_DB_ALIAS else [alias]
        for target in aliases:
            store = get_store(target)
            row = store.find(type(self).__name__, address.object_id, address.object_version)
            if row is None:
                latest = store.latest(type(self).__name__, address.object_id)
                if latest is not None and metadata.prior_version is None:
                    metadata.prior_version = latest.object_version
                metadata.created_at = metadata.created_at or metadata.updated_at
                store.append(type(self), data, metadata)
            else:
                metadata.prior_version = metadata.prior_version or row.metadata.prior_version
                metadata.created_at = row.metadata.created_at or metadata.updated_at
                metadata.is_latest = row.metadata.is_latest
                store.replace(row, type(self), data, metadata)

    # Hooks

    def _run_save_hooks(self, store) -> None:
        # A class-meta record refers to the current version of the class record it describes.
        if type(self).__name__ == BaseClasses.CLASS_OBJECT_META:
            class_record = store.latest(BaseClasses.CLASS_OBJECT.value, self.get_metadata().address.object_id)
            if class_record is not None and not class_record.metadata.is_deleted:
                self.get_metadata().class_meta_schema_reference = Reference(
                    ref=ReferenceData(**class_record.metadata.address.model_dump())
                )
