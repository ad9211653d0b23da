from pathlib import Path

_SCHEMAS_ROOT = Path(__file__).resolve().parent / "schemas"

# Class schemas of the framework's type classes and of its core classes.
TYPE_SCHEMAS_PATH = _SCHEMAS_ROOT / "type"
CORE_SCHEMAS_PATH = _SCHEMAS_ROOT / "core"
