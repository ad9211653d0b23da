"""The data manager: entry point to the transaction of the running process."""

from datetime import datetime, timezone

from pydantic import BaseModel

from velmor_utils.models.data_models.address import Address
from velmor_utils.utils.identifier import get_identifier


class Transaction(BaseModel):
    address: Address
    started_at: datetime


class TransactionManager:
    """Keeps the current transaction; one is started at the first request for it."""

    _current: Transaction | None = None

    @property
    def transaction_object(self) -> Transaction:
        if TransactionManager._current is None:
            self.begin()
        return TransactionManager._current

    def begin(self) -> Transaction:
        """Starts a new transaction, which becomes the current one."""
        TransactionManager._current = Transaction(
            address=Address(resource="resource", class_name="Transaction", object_id=get_identifier()),
            started_at=datetime.now(timezone.utc),
        )
        return TransactionManager._current


class VelmorDataManager:
    def get_transaction_manager(self) -> TransactionManager:
        return TransactionManager()
