"""Settings of the running application. Plain attributes: callers and tests may reassign them."""

from pathlib import Path


class Settings:
    def __init__(self) -> None:
        # Dotted paths "package.module.AppConfig" of the contributed modules, in load order.
        self.CONTRIBS: list[str] = []
        # The application's root folder.
        self.APP_PATH: Path = Path.cwd()
        # Folder name, under APP_PATH, of the application's migration files.
        self.MIGRATIONS_DIRECTORY_NAME: str = "migrations"


settings = Settings()
