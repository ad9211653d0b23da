"""The configuration of the running application."""

from velmor_utils.config.data_models.velmor_config import (
    ConnectionConfig,
    RepositoryConfig,
    ResourcesConfig,
    VelmorConfig,
)


def default_config() -> VelmorConfig:
    """A lakehouse and a repository, both in memory."""
    return VelmorConfig(
        connections={
            "lakehouse": ConnectionConfig(name="lakehouse"),
            "repository": ConnectionConfig(name="repository"),
        },
        resources_config=ResourcesConfig(lakehouse="lakehouse", repository=RepositoryConfig(default="repository")),
    )


class VelmorConfigManager:
    """Every manager hands out the one configuration record of the process."""

    _config: VelmorConfig | None = None

    def get_config(self) -> VelmorConfig:
        if VelmorConfigManager._config is None:
            VelmorConfigManager._config = default_config()
        return VelmorConfigManager._config

    @classmethod
    def set_config(cls, config: VelmorConfig | None) -> None:
        """Replaces the configuration; None goes back to the default one at the next read."""
        if config is not None and not isinstance(config, VelmorConfig):
            raise TypeError(f"Expected VelmorConfig, got {type(config).__name__}")
        VelmorConfigManager._config = config
