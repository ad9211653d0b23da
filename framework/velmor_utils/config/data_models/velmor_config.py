from typing import Any

from pydantic import BaseModel


class ConnectionConfig(BaseModel):
    """One data connection; the stand-in knows one kind, kept in memory."""

    name: str
    type: str = "memory"
    options: dict[str, Any] = {}


class RepositoryConfig(BaseModel):
    # Connection name of the default repository; None when there is none.
    default: str | None = None


class ResourcesConfig(BaseModel):
    # Connection name of the lakehouse; None when there is none.
    lakehouse: str | None = None
    repository: RepositoryConfig = RepositoryConfig()


class VelmorConfig(BaseModel):
    connections: dict[str, ConnectionConfig] = {}
    resources_config: ResourcesConfig = ResourcesConfig()
