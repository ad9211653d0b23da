"""Data connections kept in memory, one row store per connection name."""

from __future__ import annotations

import copy
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from velmor.errors import VelmorConnectionError
from velmor_utils.models.data_models.address import Address
from velmor_utils.models.enums import Versions
from velmor_utils.query.utils import MISSING, Q, compare, resolve_path, split_lookup

# Class name of the metadata records put beside the rows they describe.
METADATA_CLASS_NAME = "Metadata"


@dataclass
class Row:
    address: Address
    data: dict[str, Any]
    metadata: dict[str, Any] | None = None

    def same_object(self, address: Address) -> bool:
        return (
            self.address.resource == address.resource
            and self.address.class_name == address.class_name
            and self.address.object_id == address.object_id
        )


# Rows by connection name, shared by every connection object of the process.
_ROWS: dict[str, list[Row]] = {}


def reset_connections() -> None:
    """Empties every connection (tests start from clean storage)."""
    _ROWS.clear()


def _as_address(address: Any) -> Address:
    if isinstance(address, Address):
        return address
    if isinstance(address, str):
        return Address.from_string(address)
    raise TypeError(f"Expected Address, got {type(address).__name__}")


def _as_data(data: Any) -> dict[str, Any]:
    if not isinstance(data, Mapping):
        raise TypeError(f"Expected a mapping as data, got {type(data).__name__}")
    return copy.deepcopy(dict(data))


def _matches(row_address: Address, address: Address) -> bool:
    """Whether a row lies under the queried address: every part that the query names."""
    for part in ("resource", "class_name", "object_id", "object_version"):
        wanted = getattr(address, part)
        if wanted is not None and getattr(row_address, part) != wanted:
            return False
    return True


class MemoryDataConnection:
    """Rows under addresses. `put` adds a version of an object; a metadata record (class
    "Metadata") put after it is also attached to the latest row of the object it names;
    `insert` adds a new object; `delete` removes rows; `query` returns rows with "_metadata"."""

    def __init__(self, name: str) -> None:
        self.name = name

    @property
    def _rows(self) -> list[Row]:
        return _ROWS.setdefault(self.name, [])

    def put(self, *, address: Address, data: Mapping[str, Any]) -> None:
        address = _as_address(address).model_copy(deep=True)
        data = _as_data(data)
        self._rows.append(Row(address=address, data=data))
        if address.class_name == METADATA_CLASS_NAME and isinstance(data.get("address"), Mapping):
            described = Address(**data["address"])
            for row in reversed(self._rows[:-1]):
                if row.address.class_name != METADATA_CLASS_NAME and row.same_object(described):
                    row.metadata = copy.deepcopy(data)
                    break

    def insert(self, *, address: Address, data: Mapping[str, Any]) -> None:
        address = _as_address(address).model_copy(deep=True)
        data = _as_data(data)
        if any(row.same_object(address) for row in self._rows):
            raise VelmorConnectionError(f"A row of object {address.object_id!r} already exists in {self.name!r}")
        metadata = data.get("_metadata")
        self._rows.append(
            Row(address=address, data=data, metadata=copy.deepcopy(metadata) if isinstance(metadata, Mapping) else None)
        )

    def delete(self, address: Address) -> int:
        address = _as_address(address)
        rows = self._rows
        kept = [row for row in rows if not _matches(row.address, address)]
        _ROWS[self.name] = kept
        return len(rows) - len(kept)

    def query(self, *, address: Address, conditions: Q | None = None) -> list[dict[str, Any]]:
        """Copies of the rows under `address` that meet `conditions`, in write order; each holds
        the row's data and, under "_metadata", its metadata (at least its address)."""
        address = _as_address(address)
        if conditions is not None and not isinstance(conditions, Q):
            raise TypeError(f"Expected Q conditions, got {type(conditions).__name__}")
        rows = [row for row in self._rows if _matches(row.address, address)]
        latest = {}
        for row in rows:
            latest[(row.address.resource, row.address.class_name, row.address.object_id)] = row
        result = []
        for row in rows:
            view = self._view(row)
            is_latest = latest[(row.address.resource, row.address.class_name, row.address.object_id)] is row
            if conditions is None or conditions.evaluate(lambda name, value: self._test(view, is_latest, name, value)):
                result.append(view)
        return result

    @staticmethod
    def _view(row: Row) -> dict[str, Any]:
        view = copy.deepcopy(row.data)
        metadata = copy.deepcopy(row.metadata) if row.metadata is not None else {}
        metadata.setdefault("address", row.address.model_dump(mode="json"))
        view["_metadata"] = metadata
        view.setdefault("_address", row.address.model_dump(mode="json"))
        return view

    @staticmethod
    def _test(view: dict[str, Any], is_latest: bool, name: str, expected: Any) -> bool:
        path, op = split_lookup(name)
        if isinstance(expected, Versions) and op == "exact" and path[-1] in ("object_version", "class_version"):
            if expected == Versions.ALL:
                return True
            if path == ["_address", "object_version"]:
                return is_latest
        value = resolve_path(view, path)
        if path == ["_metadata", "is_deleted"] and value is MISSING:
            value = False
        return compare(value, op, expected)
