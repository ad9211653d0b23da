from enum import Enum


class SchemaTypes(str, Enum):
    """Where a class schema comes from."""

    TYPE = "TYPE"
    CORE = "CORE"
    CONTRIB = "CONTRIB"
    USER = "USER"


class Versions(str, Enum):
    """Version selectors accepted by version lookups of the model layer."""

    LATEST = "latest"
    ALL = "all"
