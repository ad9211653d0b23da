"""The migration-file writer as plain Python: the twin of velmor.migration.script_emitter."""

import json
from pathlib import Path
from typing import ClassVar

import black

from .migration_records import MigrateOperation
from .migration_records import OperationTypes

# The native module reads its templates beside its own file.
_TEMPLATES = Path(__file__).parent / "templates"


class ScriptEmitter:
    template_path: "Path" = _TEMPLATES / "migration.tmpl"
    data_template_path: "Path" = _TEMPLATES / "data_migration.tmpl"
    operation_name_map: "ClassVar[dict[OperationTypes, str]]" = {
        OperationTypes.CREATE_CLASS: "CreateClass",
        OperationTypes.UPDATE_CLASS: "UpdateClass",
        OperationTypes.DELETE_CLASS: "DeleteClass",
    }

    @classmethod
    def write(cls, file_path: "Path", operations: "list[MigrateOperation]") -> "None":
        file_path.parent.mkdir(exist_ok=True, parents=True)
        content = cls.render(operations)
        file_path.write_text(cls.reformat(content))

    @classmethod
    def write_data_migration(cls, file_path: "Path") -> "None":
        file_path.parent.mkdir(exist_ok=True, parents=True)
        content = cls.data_template_path.read_text()
        file_path.write_text(cls.reformat(content))

    @classmethod
    def render(cls, operations: "list[MigrateOperation]") -> "str":
        rendered = [cls.render_operation(operation) for operation in operations]
        text = ",".join(rendered) + ("," if rendered else "")
        return cls.template_path.read_text().replace("{{operations}}", text)

    @classmethod
    def render_operation(cls, operation: "MigrateOperation") -> "str":
        name = cls.operation_name_map[operation.type]
        arguments = [f"schema_type=SchemaTypes.{operation.schema_type.name}",
                     f'class_name="{operation.class_name}"']
        if operation.old_schema:
            arguments.append(f"old_schema={_printable(operation.old_schema)}")
        if operation.new_schema:
            arguments.append(f"new_schema={_printable(operation.new_schema)}")
        return f"migrations.{name}({', '.join(arguments)})"

    @classmethod
    def reformat(cls, content: "str") -> "str":
        mode = black.FileMode(string_normalization=True, target_versions={black.TargetVersion.PY310}, line_length=120)
        return black.format_str(content, mode=mode)


def _printable(schema):
    return str(json.loads(schema.model_dump_json(exclude_defaults=True, exclude_unset=True)))
