"""Outside components for the executors that keep nothing: calls on them leave no trace, so that
an executor's own steps can be repeated and watched for leaks."""

import types

from pydantic.fields import FieldInfo


class QuietRegistry:
    def __init__(self, models=None):
        self.models = models or {}

    def register_model(self, **kw):
        pass

    def compile_buffered_classes(self):
        pass

    def register_model_version(self, **kw):
        pass

    def unregister_model(self, class_name):
        pass

    def get_model(self, name):
        return self.models.get(name, name)


class QuietQuery:
    def __init__(self, result):
        self.result = result

    def using(self, alias):
        return self

    def filter(self, **lookups):
        return self

    get = filter

    def order_by(self, key):
        return self

    def first(self):
        return self

    def execute(self):
        return self.result

    def bulk_update(self, records):
        pass


class QuietRecord:
    """A record of the model layer: saves and deletes are dropped."""

    __pydantic_extra__ = {"extra": 1}

    def __init__(self, **data):
        self.data, self.object_id = data, data.get("_object_id", "id")
        self.metadata = types.SimpleNamespace(
            address=types.SimpleNamespace(object_id=self.object_id, object_version="v1", class_version=None),
            prior_version="v0", class_schema_reference=types.SimpleNamespace(ref=types.SimpleNamespace()))

    def model_dump(self):
        return {key: value for key, value in self.data.items() if not key.startswith("_")}

    def get_metadata(self):
        return self.metadata

    def save(self, **kw):
        pass

    def delete(self):
        pass


def quiet_model(name, stored, fields=("a", "b")):
    """A model class named `name` whose query gives `stored`; its fields take an integer or none."""
    model = type(name, (QuietRecord,), {})
    model.objects = QuietQuery(stored)
    model.model_fields = {field: FieldInfo(annotation=int | None) for field in fields}
    return model


def buffering(executor_class, operation, class_name, schema, schema_type):
    """A leak scenario: one create or update on an executor whose buffers are emptied after it."""

    def make(folder):
        executor = executor_class(QuietRegistry())

        def call():
            getattr(executor, operation)(None, class_name, schema, schema_type)
            executor._buffer.clear()
            executor._non_flushable_buffer.clear()

        return call, (schema, executor)

    return make
