"""Query chains of the model layer: Model.objects.using(...).filter(...).order_by(...).first().execute()."""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

from velmor.errors import VelmorMultipleObjectsFoundError, VelmorObjectNotFoundError
from velmor_models.querysets.executor import (
    DEFAULT_DB_ALIAS,
    LAKEHOUSE_DB_ALIAS,
    MemoryStore,
    StoredVersion,
    get_store,
)
from velmor_utils.models.enums import Versions
from velmor_utils.query.utils import MISSING, Q, compare, resolve_path, split_lookup

_OBJECT_VERSION = ["_address", "object_version"]
_CLASS_VERSION = ["_address", "class_version"]
_IS_DELETED = ["_metadata", "is_deleted"]


def _resolve(row: StoredVersion, path: list[str]) -> Any:
    """A lookup path walks into the record's address, its metadata or its fields."""
    head, rest = path[0], path[1:]
    if head == "_address":
        return resolve_path(row.metadata.address, rest)
    if head == "_metadata":
        return resolve_path(row.metadata, rest)
    return resolve_path(row.data, path)


class QuerySet:
    """An immutable query on one model class; every step returns a new query set."""

    def __init__(
        self,
        model: type,
        alias: str | None = None,
        conditions: tuple[Q, ...] = (),
        ordering: tuple[str, ...] = (),
        mode: str = "all",
    ) -> None:
        self.model = model
        self.alias = alias
        self.conditions = conditions
        self.ordering = ordering
        self.mode = mode

    def _clone(self, **changes: Any) -> QuerySet:
        values = dict(alias=self.alias, conditions=self.conditions, ordering=self.ordering, mode=self.mode)
        values.update(changes)
        return QuerySet(self.model, **values)

    def _check_open(self, step: str) -> None:
        if self.mode != "all":
            raise TypeError(f"{step}() cannot follow {self.mode}()")

    # Chain steps

    def using(self, alias: str) -> QuerySet:
        get_store(alias)
        return self._clone(alias=alias)

    def all(self) -> QuerySet:
        return self._clone()

    def filter(self, *conditions: Q, **lookups: Any) -> QuerySet:
        self._check_open("filter")
        return self._clone(conditions=self.conditions + (Q(*conditions, **lookups),))

    def get(self, *conditions: Q, **lookups: Any) -> QuerySet:
        self._check_open("get")
        return self._clone(conditions=self.conditions + (Q(*conditions, **lookups),), mode="get")

    def order_by(self, *keys: str) -> QuerySet:
        for key in keys:
            if not isinstance(key, str) or not key.lstrip("-"):
                raise ValueError(f"Invalid ordering key {key!r}")
        return self._clone(ordering=keys)

    def first(self) -> QuerySet:
        self._check_open("first")
        return self._clone(mode="first")

    # Running

    def execute(self) -> Any:
        """The matching records: a list; after first() one record or None; after get() one record."""
        store = get_store(self.alias)
        rows = self._matching_rows(store)
        if self.mode == "get":
            if not rows:
                raise VelmorObjectNotFoundError(f"{self.model.__name__} matching query does not exist")
            if len(rows) > 1:
                raise VelmorMultipleObjectsFoundError(
                    f"get() returned {len(rows)} {self.model.__name__} records instead of one"
                )
            return rows[0].snapshot(self.model)
        if self.mode == "first":
            return rows[0].snapshot(self.model) if rows else None
        return [row.snapshot(self.model) for row in rows]

    def _matching_rows(self, store: MemoryStore) -> list[StoredVersion]:
        class_name = self.model.__name__
        condition = Q(*self.conditions)
        named = {tuple(split_lookup(name)[0]) for name, _ in condition.lookups()}
        # Without a version lookup a query sees current records only; without a deletion lookup
        # it does not see deleted ones.
        latest_only = tuple(_OBJECT_VERSION) not in named
        hide_deleted = tuple(_IS_DELETED) not in named
        latest_class_version = store.latest_class_version(class_name)

        def test_for(row: StoredVersion):
            def test(name: str, expected: Any) -> bool:
                path, op = split_lookup(name)
                if isinstance(expected, Versions) and op == "exact":
                    if expected == Versions.ALL:
                        return path in (_OBJECT_VERSION, _CLASS_VERSION) or _resolve(row, path) is not MISSING
                    if path == _OBJECT_VERSION:
                        return row.metadata.is_latest
                    if path == _CLASS_VERSION:
                        return row.metadata.address.class_version == latest_class_version
                return compare(_resolve(row, path), op, expected)

            return test

        rows = []
        for row in store.rows(class_name):
            if latest_only and not row.metadata.is_latest:
                continue
            if hide_deleted and row.metadata.is_deleted:
                continue
            if condition.evaluate(test_for(row)):
                rows.append(row)
        for key in reversed(self.ordering):
            descending = key.startswith("-")
            path = key.lstrip("-").split("__")

            def sort_key(row: StoredVersion, path=path):
                value = _resolve(row, path)
                # Records without the value sort before all others (after them when descending).
                return (0, None) if value is MISSING or value is None else (1, value)

            rows.sort(key=sort_key, reverse=descending)
        return rows

    def bulk_update(self, records: Iterable[Any], *, using: str | None = None) -> None:
        """Writes every record under its own object id and version (see Model.save for new ones)."""
        records = list(records)
        for record in records:
            if not isinstance(record, self.model):
                raise TypeError(f"bulk_update() of {self.model.__name__} got a {type(record).__name__} record")
        for record in records:
            record._write_in_place(using if using is not None else self.alias)

    def __iter__(self):
        raise TypeError("A query set runs only through execute()")

    def __repr__(self) -> str:
        return f"<QuerySet {self.model.__name__} using={self.alias or DEFAULT_DB_ALIAS} mode={self.mode}>"


class ObjectsDescriptor:
    """`Model.objects`: a new query set for the class it is read from."""

    def __get__(self, instance: Any, owner: type) -> QuerySet:
        if instance is not None:
            raise AttributeError("objects is reachable through the model class, not its records")
        return QuerySet(owner)
