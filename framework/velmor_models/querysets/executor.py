"""In-memory stores behind the model layer's two connections.

Each store keeps every version of every record written to it, per class name, in write order.
Writes through the default connection are mirrored into the lakehouse, which keeps the whole
history (deleted versions included); the default connection drops a deleted object.
"""

from __future__ import annotations

import copy
import itertools
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from typing import Any

from velmor.errors import VelmorConnectionError
from velmor_utils.models.data_models.metadata import Metadata

DEFAULT_DB_ALIAS = "default"
LAKEHOUSE_DB_ALIAS = "lakehouse"

_sequence = itertools.count()
_last_timestamp: datetime | None = None


def now() -> datetime:
    """The current time, strictly later than every earlier result, so that ordering by
    update time follows write order even within one clock tick."""
    global _last_timestamp
    current = datetime.now(timezone.utc)
    if _last_timestamp is not None and current <= _last_timestamp:
        current = _last_timestamp + timedelta(microseconds=1)
    _last_timestamp = current
    return current


@dataclass
class StoredVersion:
    """One stored version of a record: its field values and its metadata, owned by the store."""

    model_class: type
    data: dict[str, Any]
    metadata: Metadata
    sequence: int

    @property
    def object_id(self) -> str | None:
        return self.metadata.address.object_id

    @property
    def object_version(self) -> str | None:
        return self.metadata.address.object_version

    def snapshot(self, model_class: type | None = None) -> Any:
        """A new record of `model_class` (default: the writer's class) holding copies of this
        version. Stored values are not validated again: they may predate the current model."""
        cls = model_class or self.model_class
        record = cls.model_construct(**copy.deepcopy(self.data))
        record._metadata = self.metadata.model_copy(deep=True)
        return record


class MemoryStore:
    def __init__(self, alias: str) -> None:
        self.alias = alias
        self._rows: dict[str, list[StoredVersion]] = {}
        # The same rows by object, each object's in write order: a save looks its object up
        # without walking every row of the class.
        self._objects: dict[tuple[str, str | None], list[StoredVersion]] = {}

    def rows(self, class_name: str) -> list[StoredVersion]:
        """Every stored version of the class, in write order."""
        return list(self._rows.get(class_name, ()))

    def versions(self, class_name: str, object_id: str) -> list[StoredVersion]:
        return list(self._objects.get((class_name, object_id), ()))

    def latest(self, class_name: str, object_id: str) -> StoredVersion | None:
        for row in reversed(self._objects.get((class_name, object_id), ())):
            if row.metadata.is_latest:
                return row
        return None

    def find(self, class_name: str, object_id: str, object_version: str) -> StoredVersion | None:
        for row in self._objects.get((class_name, object_id), ()):
            if row.object_version == object_version:
                return row
        return None

    def latest_class_version(self, class_name: str) -> str | None:
        rows = self._rows.get(class_name)
        return rows[-1].metadata.address.class_version if rows else None

    def append(self, model_class: type, data: dict[str, Any], metadata: Metadata) -> StoredVersion:
        """Stores a new version; it becomes the latest of its object."""
        class_name = metadata.address.class_name
        for row in self.versions(class_name, metadata.address.object_id):
            row.metadata.is_latest = False
        row = StoredVersion(
            model_class=model_class,
            data=copy.deepcopy(data),
            metadata=metadata.model_copy(deep=True),
            sequence=next(_sequence),
        )
        row.metadata.is_latest = True
        self._rows.setdefault(class_name, []).append(row)
        self._objects.setdefault((class_name, row.object_id), []).append(row)
        return row

    def replace(self, row: StoredVersion, model_class: type, data: dict[str, Any], metadata: Metadata) -> None:
        """Rewrites a stored version in place, keeping its place in the history."""
        is_latest = row.metadata.is_latest
        row.model_class = model_class
        row.data = copy.deepcopy(data)
        row.metadata = metadata.model_copy(deep=True)
        row.metadata.is_latest = is_latest

    def remove_object(self, class_name: str, object_id: str) -> int:
        rows = self._rows.get(class_name, [])
        kept = [row for row in rows if row.object_id != object_id]
        self._rows[class_name] = kept
        self._objects.pop((class_name, object_id), None)
        return len(rows) - len(kept)

    def clear(self) -> None:
        self._rows.clear()
        self._objects.clear()


_STORES: dict[str, MemoryStore] = {
    DEFAULT_DB_ALIAS: MemoryStore(DEFAULT_DB_ALIAS),
    LAKEHOUSE_DB_ALIAS: MemoryStore(LAKEHOUSE_DB_ALIAS),
}


def get_store(alias: str | None) -> MemoryStore:
    alias = DEFAULT_DB_ALIAS if alias is None else alias
    try:
        return _STORES[alias]
    except (KeyError, TypeError):
        raise VelmorConnectionError(f"Unknown connection alias {alias!r}") from None


def reset_stores() -> None:
    """Empties both connections (tests start from a clean store)."""
    for store in _STORES.values():
        store.clear()
