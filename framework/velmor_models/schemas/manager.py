"""Loading of class-schema JSON files."""

import json
from pathlib import Path

from velmor_models.schemas.data_models.schema import ObjectSchema


class BuildSchemasManager:
    @classmethod
    def load_schemas_from_path(cls, path: Path | str) -> list[ObjectSchema]:
        """The class schemas of the "*.json" files directly in `path`, in file-name order.

        Each file holds one class schema (a JSON object). A folder that does not exist holds no
        schema; a path that names something else than a folder is an error.
        """
        folder = Path(path)
        if not folder.exists():
            return []
        if not folder.is_dir():
            raise NotADirectoryError(f"Class-schema path is not a folder: {folder}")
        schemas = []
        for file in sorted(folder.iterdir(), key=lambda p: p.name):
            if file.suffix.lower() != ".json" or not file.is_file():
                continue
            with file.open(encoding="utf-8") as handle:
                schemas.append(ObjectSchema.model_validate(json.load(handle)))
        return schemas
