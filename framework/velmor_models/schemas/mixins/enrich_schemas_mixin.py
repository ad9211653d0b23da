"""Enrichment of loaded class schemas before they are used by the migration machinery."""

from velmor_models.schemas.data_models.schema import ObjectSchema


class EnrichSchemasMixin:
    def enrich_configs(
        self,
        type_schemas: list[ObjectSchema],
        core_schemas: list[ObjectSchema],
        contrib_schemas: list[ObjectSchema],
        user_schemas: list[ObjectSchema],
    ) -> tuple[list[ObjectSchema], list[ObjectSchema], list[ObjectSchema], list[ObjectSchema]]:
        """Enriched copies of the four groups, in the order given; the inputs are not changed.

        Every property gets its key as `field_name` and `field_id` where those are unset, so
        that the schemas can be laid out as tables.
        """
        return tuple(
            [self._enrich_schema(schema) for schema in schemas]
            for schemas in (type_schemas, core_schemas, contrib_schemas, user_schemas)
        )

    @staticmethod
    def _enrich_schema(schema: ObjectSchema) -> ObjectSchema:
        schema = schema.model_copy(deep=True)
        for name, prop in (schema.properties or {}).items():
            if prop.field_name is None:
                prop.field_name = name
            if prop.field_id is None:
                prop.field_id = name
        return schema
