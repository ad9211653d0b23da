from pydantic import BaseModel

from velmor_utils.models.data_models.address import Address


class ReferenceData(Address):
    """The address of the referenced record."""


class Reference(BaseModel):
    """A reference from one stored record to another."""

    ref: ReferenceData

    # References are looked up in sets (which class records were already loaded); they hash
    # by the address they name at the moment of hashing.
    def __hash__(self) -> int:
        return hash(self.ref)
