"""Query conditions and the keyword lookups shared by the model layer and data connections.

A lookup name walks into a record with double underscores ("_metadata__address__object_id")
and may end in an operator ("title__in"); without one it tests equality.
"""

from collections.abc import Callable, Mapping
from typing import Any

OPERATORS = ("exact", "in", "gt", "gte", "lt", "lte", "isnull")

MISSING = object()


def split_lookup(name: str) -> tuple[list[str], str]:
    """The path of a lookup name and its operator."""
    parts = name.split("__")
    if len(parts) > 1 and parts[-1] in OPERATORS:
        return parts[:-1], parts[-1]
    return parts, "exact"


def resolve_path(obj: Any, path: list[str]) -> Any:
    """Walks `path` into mappings and attributes; MISSING when a step is absent or None."""
    for step in path:
        if obj is None:
            return MISSING
        if isinstance(obj, Mapping):
            obj = obj.get(step, MISSING)
        else:
            obj = getattr(obj, step, MISSING)
        if obj is MISSING:
            return MISSING
    return obj


def compare(value: Any, op: str, expected: Any) -> bool:
    """Applies a lookup operator; an absent value matches only `isnull=True`."""
    if op == "isnull":
        return (value is MISSING or value is None) == bool(expected)
    if value is MISSING:
        return False
    if op == "exact":
        return value == expected
    if op == "in":
        return value in expected
    if value is None or expected is None:
        return False
    if op == "gt":
        return value > expected
    if op == "gte":
        return value >= expected
    if op == "lt":
        return value < expected
    if op == "lte":
        return value <= expected
    raise ValueError(f"Unknown lookup operator {op!r}")


class Q:
    """Conditions built from keyword lookups, combined with &, | and ~."""

    AND = "AND"
    OR = "OR"

    def __init__(self, *children: "Q", _connector: str = AND, _negated: bool = False, **lookups: Any) -> None:
        for child in children:
            if not isinstance(child, Q):
                raise TypeError(f"Q() positional arguments must be Q, not {type(child).__name__}")
        if _connector not in (self.AND, self.OR):
            raise ValueError(f"Unknown connector {_connector!r}")
        for name in lookups:
            split_lookup(name)
        self.children: list[Q | tuple[str, Any]] = [*children, *lookups.items()]
        self.connector = _connector
        self.negated = _negated

    def _combine(self, other: "Q", connector: str) -> "Q":
        if not isinstance(other, Q):
            return NotImplemented
        return Q(self, other, _connector=connector)

    def __and__(self, other: "Q") -> "Q":
        return self._combine(other, self.AND)

    def __or__(self, other: "Q") -> "Q":
        return self._combine(other, self.OR)

    def __invert__(self) -> "Q":
        return Q(self, _negated=True)

    def lookups(self) -> list[tuple[str, Any]]:
        """Every (lookup name, value) of the tree, in order."""
        result = []
        for child in self.children:
            result.extend(child.lookups() if isinstance(child, Q) else [child])
        return result

    def evaluate(self, test: Callable[[str, Any], bool]) -> bool:
        """Whether the conditions hold, `test(name, value)` deciding each lookup."""
        results = (child.evaluate(test) if isinstance(child, Q) else test(*child) for child in self.children)
        outcome = all(results) if self.connector == self.AND else any(results)
        return not outcome if self.negated else outcome

    def __repr__(self) -> str:
        inner = f" {self.connector} ".join(repr(child) for child in self.children)
        return f"{'~' if self.negated else ''}Q({inner})"
