from collections.abc import Iterable, Mapping
from typing import Any

from velmor.errors import VelmorConnectionError
from velmor_data.connections.memory import MemoryDataConnection


class ConnectionsManager:
    """Hands out the data connections of the configured connection entries, by name."""

    def __init__(self, connections: Iterable[Any]) -> None:
        self._connections: dict[str, Any] = {}
        for entry in connections:
            name = entry.get("name") if isinstance(entry, Mapping) else getattr(entry, "name", None)
            kind = (entry.get("type") if isinstance(entry, Mapping) else getattr(entry, "type", None)) or "memory"
            if not isinstance(name, str) or not name:
                raise VelmorConnectionError(f"Connection entry without a name: {entry!r}")
            if kind != "memory":
                raise VelmorConnectionError(f"Connection {name!r}: unsupported type {kind!r}")
            self._connections[name] = entry

    def get_connection(self, name: str) -> MemoryDataConnection:
        if name not in self._connections:
            raise VelmorConnectionError(f"Unknown connection {name!r}")
        return MemoryDataConnection(name)
