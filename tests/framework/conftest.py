import pytest

import velmor_models.classes.manager as class_manager
from velmor_data.connections.memory import reset_connections
from velmor_data.table_schemas.manager import TableSchemasManager
from velmor_models.querysets.executor import reset_stores
from velmor_utils.classes.version_manager import ClassVersionManager
from velmor_utils.config.manager import VelmorConfigManager


@pytest.fixture(autouse=True)
def clean_framework_state():
    """The stand-ins keep process-wide state; every test starts from an empty framework."""
    reset_stores()
    reset_connections()
    TableSchemasManager.clear()
    ClassVersionManager.invalidate()
    VelmorConfigManager.set_config(None)
    class_manager._MODEL_CLASSES.clear()
    yield
