from typing import Any

from velmor.errors import VelmorObjectNotFoundError
from velmor_models.querysets.executor import get_store
from velmor_utils.models.data_models.address import Address
from velmor_utils.models.data_models.reference import Reference
from velmor_utils.models.enums import Versions


class ReferenceLoader:
    """Loads the stored record that a reference (or an address) names."""

    def __init__(self, reference: Reference | Address) -> None:
        self.reference = reference

    def load_reference(self, using: str | None = None) -> Any:
        address = self.reference.ref if isinstance(self.reference, Reference) else self.reference
        if not isinstance(address, Address):
            raise TypeError(f"Cannot load a reference from {type(self.reference).__name__}")
        store = get_store(using)
        version = address.object_version
        if version is None or version == Versions.LATEST:
            row = store.latest(address.class_name, address.object_id)
        else:
            row = store.find(address.class_name, address.object_id, version)
        if row is None:
            raise VelmorObjectNotFoundError(f"No stored record at {address}")
        return row.snapshot()
