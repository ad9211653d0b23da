from __future__ import annotations

from pydantic import BaseModel

# Text form: "resource#ClassName:class_version:object_id:object_version"; empty parts are None.
_SEPARATOR = "#"
_PART_SEPARATOR = ":"


class Address(BaseModel):
    """Address of a stored object: resource, class name and version, object id and version."""

    # None for an address not yet placed in a resource (a table schema without a repository).
    resource: str | None
    class_name: str | None = None
    class_version: str | None = None
    object_id: str | None = None
    object_version: str | None = None

    @classmethod
    def from_string(cls, text: str) -> "Address":
        if not isinstance(text, str):
            raise TypeError(f"Address text must be str, not {type(text).__name__}")
        resource, sep, rest = text.partition(_SEPARATOR)
        if not sep or not resource:
            raise ValueError(f"Invalid address {text!r}: expected 'resource#ClassName[:...]'")
        parts = rest.split(_PART_SEPARATOR)
        if len(parts) > 4:
            raise ValueError(f"Invalid address {text!r}: too many parts")
        parts += [""] * (4 - len(parts))
        class_name, class_version, object_id, object_version = (p or None for p in parts)
        return cls(
            resource=resource,
            class_name=class_name,
            class_version=class_version,
            object_id=object_id,
            object_version=object_version,
        )

    def to_string(self) -> str:
        parts = [self.class_name, self.class_version, self.object_id, self.object_version]
        while parts and parts[-1] is None:
            parts.pop()
        return (self.resource or "") + _SEPARATOR + _PART_SEPARATOR.join(p or "" for p in parts)

    def __str__(self) -> str:
        return self.to_string()

    def __hash__(self) -> int:
        return hash((self.resource, self.class_name, self.class_version, self.object_id, self.object_version))
