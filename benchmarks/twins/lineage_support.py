"""The class-versions support as plain Python: the twin of velmor.mixins.lineage_support."""

from velmor_data.table_schemas.manager import TableSchemasManager
from velmor_models.classes.manager import ClassManager
from velmor_models.classes.model import Model
from velmor_models.querysets.executor import LAKEHOUSE_DB_ALIAS
from velmor_models.schemas.data_models.schema import ObjectSchema
from velmor_utils.classes.version_manager import ClassVersionManager
from velmor_utils.models.enums import SchemaTypes
from velmor_utils.models.enums import Versions
from velmor.migration.utils import object_schema_to_table_schema


class LineageSupport:
    @classmethod
    def _create_table(cls, class_object: "Model", *, skip_class_meta: "bool" = False) -> "None":
        class_meta = None
        if not skip_class_meta:
            class_manager = ClassManager()
            class_object_meta = class_manager.import_model_class("ClassObjectMeta", SchemaTypes.CORE)
            class_meta = (
                class_object_meta.objects.using(LAKEHOUSE_DB_ALIAS)
                .filter(
                    _metadata__class_meta_schema_reference__ref__object_id=class_object.object_id,
                    _metadata__class_meta_schema_reference__ref__object_version=class_object.object_version,
                )
                .order_by("-_metadata__updated_at")
                .first()
                .execute()
            )
        params = dict(**class_object.model_dump())
        if class_meta:
            params.update(class_meta.model_dump())
        for property_name, property_data in params.get("properties", {}).items():
            property_data.update(class_object.properties[property_name])
        object_schema = ObjectSchema(**params)
        schema = object_schema_to_table_schema(object_schema)
        schema.address.class_version = class_object.get_metadata().address.object_version
        TableSchemasManager().register_table(schema)

    @classmethod
    def init_class_versions(cls, *, create_tables: "bool" = False) -> "None":
        class_manager = ClassManager()
        ClassVersionManager.invalidate()
        class_version_manager = ClassVersionManager()
        class_version_manager.clear_versions()
        cls.register_internal_classes()
        object_model = class_manager.import_model_class("Object", SchemaTypes.TYPE)
        for obj in (
            object_model.objects.using(LAKEHOUSE_DB_ALIAS)
            .filter(_address__class_version=Versions.ALL, _address__object_version=Versions.ALL)
            .order_by("_metadata__updated_at")
            .execute()
        ):
            class_version_manager.register_class_version(
                obj.title,
                obj.get_metadata().address.object_version,
                is_latest=obj.get_metadata().is_latest,
                unregister_previous_versions=False,
            )
            if obj.get_metadata().is_latest and create_tables:
                cls._create_table(obj, skip_class_meta=True)
        class_object_model = class_manager.import_model_class("ClassObject", SchemaTypes.CORE)
        for class_object in (
            class_object_model.objects.using(LAKEHOUSE_DB_ALIAS)
            .filter(_address__class_version=Versions.ALL, _address__object_version=Versions.ALL)
            .order_by("_metadata__updated_at")
            .execute()
        ):
            class_version_manager.register_class_version(
                class_object.object_id,
                class_object.get_metadata().address.object_version,
                is_latest=class_object.get_metadata().is_latest,
                unregister_previous_versions=False,
            )
            if class_object.get_metadata().is_latest and create_tables:
                cls._create_table(class_object)

    @staticmethod
    def register_internal_classes() -> "None":
        class_version_manager = ClassVersionManager()
        for name in ("Object", "Transaction"):
            class_version_manager.register_class_version(name, "", is_latest=True, unregister_previous_versions=False)
