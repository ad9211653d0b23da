import uuid


def get_identifier() -> str:
    """A new identifier, unique within and across processes."""
    return str(uuid.uuid4())
