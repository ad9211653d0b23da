from datetime import datetime

from pydantic import BaseModel

from velmor_utils.models.data_models.address import Address
from velmor_utils.models.data_models.reference import Reference


class Metadata(BaseModel):
    """What the store keeps about one version of a record, beside the record's own fields."""

    address: Address
    # The class record (its version) that describes the record's class.
    class_schema_reference: Reference | None = None
    # For class-meta records: the class record version this meta record belongs to.
    class_meta_schema_reference: Reference | None = None
    class_schema_type: str | None = None
    # Address of the transaction that wrote this version.
    transaction: Address | None = None
    prior_version: str | None = None
    is_latest: bool = True
    is_deleted: bool = False
    created_at: datetime | None = None
    updated_at: datetime | None = None
