from typing import Any

from pydantic import BaseModel

from velmor_utils.models.data_models.address import Address


class TableColumnSchema(BaseModel):
    name: str
    field_id: str
    # The Python type of the column's values (int, str, float, bool, dict, list, ...).
    type: Any = None
    default: Any = None
    nullable: bool = True


class TableSchema(BaseModel):
    """Layout of the table that stores one version of a class."""

    address: Address
    columns: list[TableColumnSchema] = []
    indexed: list[str] = []
    unique_columns: list[str] = []
