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


def _put_back(mapping, items):
    """Gives the dict back exactly the items it held, in their order. A name deleted and bound
    again moves to the end of a dict, so every entry from the first one out of place on is
    inserted again; keys and values are compared by identity (a key may be a hostile object)."""
    held = dict(items)
    for key in [key for key in mapping if key not in held]:
        del mapping[key]
    now = list(mapping.items())
    kept = 0
    while kept < min(len(now), len(items)) and now[kept][0] is items[kept][0] and now[kept][1] is items[kept][1]:
        kept += 1
    for key, value in items[kept:]:
        mapping.pop(key, None)
        mapping[key] = value


@pytest.fixture
def kept_as_found(monkeypatch):
    """keep(d, ...) snapshots dicts a test changes in place (a module's namespace, the builtins,
    sys.modules); after the test each holds the same values in the same order. A later test may
    read a namespace's order, which a name deleted and bound again changes, as monkeypatch's undo
    of a delattr does: the test's monkeypatch is undone first."""
    kept = []

    def keep(*dicts):
        kept.extend((mapping, list(mapping.items())) for mapping in dicts)

    yield keep
    monkeypatch.undo()
    for mapping, items in reversed(kept):
        _put_back(mapping, items)


@pytest.fixture
def clean_framework_state():
    """The stand-ins keep process-wide state; a test using this starts from an empty framework
    and leaves it empty, as an import leaves it, with the default configuration."""
    import velmor_models.classes.manager as class_manager
    from velmor_data.connections.memory import reset_connections
    from velmor_data.manager import TransactionManager
    from velmor_data.table_schemas.manager import TableSchemasManager
    from velmor_models.querysets.executor import reset_stores
    from velmor_utils.classes.version_manager import ClassVersionManager
    from velmor_utils.config.manager import VelmorConfigManager

    def reset():
        reset_stores()
        reset_connections()
        TableSchemasManager.clear()
        ClassVersionManager.invalidate()
        VelmorConfigManager.set_config(None)
        class_manager._MODEL_CLASSES.clear()
        TransactionManager._current = None  # the next request for it starts one

    reset()
    yield
    reset()
