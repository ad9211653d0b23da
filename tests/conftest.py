import gc
import sys

import pytest


def _allocated_after(fn, repeat):
    for _ in range(repeat):
        fn()
    gc.collect()
    return sys.getallocatedblocks()


@pytest.fixture
def assert_no_leak():
    """Runs fn many times; the interpreter's allocated blocks and the
    reference counts of the objects handed in must not grow."""

    def check(fn, *watched, repeat=10_000, slack=64):
        _allocated_after(fn, 200)  # caches and interned names settle
        counts = [sys.getrefcount(obj) for obj in watched]
        before = _allocated_after(lambda: None, 1)
        after = _allocated_after(fn, repeat)
        assert after - before < slack, f"{after - before} blocks left behind by {repeat} calls"
        assert [sys.getrefcount(obj) for obj in watched] == counts

    return check


@pytest.fixture
def clean_framework_state():
    """The stand-ins keep process-wide state; a test using this starts from an empty framework
    and leaves the default configuration behind."""
    import velmor_models.classes.manager as class_manager
    from velmor_data.connections.memory import reset_connections
    from velmor_data.table_schemas.manager import TableSchemasManager
    from velmor_models.querysets.executor import reset_stores
    from velmor_utils.classes.version_manager import ClassVersionManager
    from velmor_utils.config.manager import VelmorConfigManager

    reset_stores()
    reset_connections()
    TableSchemasManager.clear()
    ClassVersionManager.invalidate()
    VelmorConfigManager.set_config(None)
    class_manager._MODEL_CLASSES.clear()
    yield
    VelmorConfigManager.set_config(None)
