"""The process-wide registry of class versions."""


class ClassVersionManager:
    """Every instance works on the one registry of the process.

    The registry maps a class name to its known versions, in registration order, and to the
    version marked latest (the one new records of the class are stamped with).
    """

    _versions: dict[str, list[str]] = {}
    _latest: dict[str, str] = {}

    @classmethod
    def invalidate(cls) -> None:
        """Drops the registry; instances created afterwards start from an empty one."""
        ClassVersionManager._versions = {}
        ClassVersionManager._latest = {}

    def clear_versions(self) -> None:
        ClassVersionManager._versions.clear()
        ClassVersionManager._latest.clear()

    def register_class_version(
        self,
        class_name: str,
        version: str,
        *,
        is_latest: bool = False,
        unregister_previous_versions: bool = False,
    ) -> None:
        versions = ClassVersionManager._versions.setdefault(class_name, [])
        if unregister_previous_versions:
            versions.clear()
            ClassVersionManager._latest.pop(class_name, None)
        if version not in versions:
            versions.append(version)
        if is_latest:
            ClassVersionManager._latest[class_name] = version

    def get_versions(self, class_name: str) -> list[str]:
        return list(ClassVersionManager._versions.get(class_name, ()))

    def get_latest_version(self, class_name: str) -> str | None:
        return ClassVersionManager._latest.get(class_name)

    def has_version(self, class_name: str, version: str) -> bool:
        return version in ClassVersionManager._versions.get(class_name, ())
