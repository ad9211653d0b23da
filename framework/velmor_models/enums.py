from enum import Enum


class BaseClasses(str, Enum):
    """The framework's own model classes that every application relies on."""

    # The base of every object class.
    OBJECT = "Object"
    # Its records are class records: one per class, holding the class schema.
    CLASS_OBJECT = "ClassObject"
    # Its records are class-meta records: the class schema once more, as the class's meta record.
    CLASS_OBJECT_META = "ClassObjectMeta"


class MetaClasses(str, Enum):
    """Meta classes of class schemas: the model class that stores a class's class records."""

    CLASS_OBJECT = "ClassObject"
    TYPE_CLASS = "TypeClass"
