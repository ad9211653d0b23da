"""What the runtime makes once per process (its function, generator and property types) under
the schedules that can meet its first use: another thread, a collection that runs Python code
(another thread, or the same thread re-entering), an allocation that fails, a fork. And what the
runtime keeps belongs to the main interpreter: a sub-interpreter loads no native module."""

import textwrap

import pytest

from test_hostile_callers import run_child

# A child that prepares once (the outside packages imported, no native module yet) and then
# runs case(n) for n = 1, 2, ... each in a fork of itself, printing one line per fork, until a
# case returns "end" (its schedule reached past the first use). A fork that dies says so.
SWEEP = """
import gc, os, sys
sys.setrecursionlimit(10_000)
import base64, dataclasses, enum, pathlib, typing
import velmor_models.classes.model, velmor_models.schemas.data_models.schema
import velmor_utils.models.data_models.address, velmor_utils.models.enums
import velmor.cloud.services.actions.base, velmor.cloud.models.base

def sweep(case, limit=2000):
    # A case also ends the sweep by 20 "undisturbed" in a row: its failure reached past the use.
    calm = 0
    for n in range(1, limit):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            try:
                out = case(n)
            except BaseException as e:
                out = f"escaped {type(e).__name__}: {e}"
            os.write(write, out.encode())
            os._exit(0)
        os.close(write)
        with os.fdopen(read) as pipe:
            out = pipe.read()
        _, status = os.waitpid(pid, 0)
        calm = calm + 1 if out == "undisturbed" else 0
        if out == "end" or calm == 20:
            print(n, "end")
            return
        print(n, out if status == 0 else f"died ({status}) after: {out!r}", flush=True)
    print("no end")

def consistent(t):
    # Every referrer holds the type at least once, and the call to getrefcount once more.
    return sys.getrefcount(t) > len(gc.get_referrers(t))
"""

FIRST = "velmor.cloud.services.actions.gate_drop"  # the first native module the fork loads
SECOND = "velmor.cloud.services.actions.gate_put"  # another, loaded while the first one loads


def outcomes(out):
    lines = out.splitlines()
    assert lines and lines[-1].endswith(" end"), out[-2000:]
    return [line.split(" ", 1)[1] for line in lines[:-1]]


GENERATOR = """
import abc, collections.abc, tempfile
from velmor.migration.model_sources import JsonClassSchemaLoader
loader = JsonClassSchemaLoader(tempfile.mkdtemp())
"""


def test_threads_making_their_first_generators_at_once():
    """The first generator's type is registered with collections.abc.Generator, which runs Python
    code: the other thread makes its first generator meanwhile, and waits for that type."""
    out = run_child(SWEEP + GENERATOR + """
import sys, threading
registered, kinds = [], []
in_setup, other_done = threading.Event(), threading.Event()
real_register = abc.ABCMeta.register

def register(cls, subclass):
    if cls is collections.abc.Generator and subclass.__name__ == "native_generator":
        registered.append(subclass)
        if len(registered) == 1:
            in_setup.set()
            other_done.wait(0.5)  # the other thread waits for the type: the pause times out
    return real_register(cls, subclass)

def other():
    in_setup.wait(10)
    kinds.append(type(loader.iter_app_schemas()))
    other_done.set()

abc.ABCMeta.register = register
thread = threading.Thread(target=other)
thread.start()
kinds.append(type(loader.iter_app_schemas()))
thread.join()
made = kinds[0]
print(len(registered), kinds[0] is kinds[1], issubclass(made, collections.abc.Generator), consistent(made))
""")
    assert out == "1 True True True\n"


def test_the_first_generator_when_an_allocation_fails():
    """Each allocation of the first generator call fails in turn: the call raises (or works), and
    works as undisturbed once the memory is back, with the type whole."""
    out = run_child(SWEEP + GENERATOR + """
import _testcapi

def case(n):
    _testcapi.set_nomemory(n, n + 1)
    try:
        loader.iter_app_schemas()
        failed = "undisturbed"
    except Exception as e:
        failed = "raised " + type(e).__name__
    finally:
        _testcapi.remove_mem_hooks()
    made = loader.iter_app_schemas()
    if list(made) != [] or not isinstance(made, collections.abc.Generator) or not consistent(type(made)):
        return "spoilt"
    return failed

sweep(case)
""")
    results = set(outcomes(out))
    assert "raised MemoryError" in results, out[-3000:]
    assert all(r == "undisturbed" or r.startswith("raised ") for r in results), out[-3000:]


def test_a_sub_interpreter_loads_no_native_module():
    """What the runtime keeps is the main interpreter's: a sub-interpreter's import is refused, so
    nothing of it (its builtins) is read after it is gone, and the main interpreter's builtins are
    the ones its modules read, as a class statement reads them."""
    out = run_child("""
    import builtins
    import _xxsubinterpreters as interpreters

    def load_in_sub_interpreter():
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import velmor.cloud.services.actions.gate_drop")
        except interpreters.RunFailedError as e:
            print(e)
        return interp

    interpreters.destroy(load_in_sub_interpreter())
    from velmor.migration.migration_records import Action
    print(Action.CREATED.value)

    interp = load_in_sub_interpreter()
    made = []
    class Recorded(staticmethod):
        def __init__(self, function):
            made.append(function.__name__)
            super().__init__(function)
    builtins.staticmethod = Recorded
    # Its import runs a class statement of the stand-ins (_enrich_schema), then the native one.
    from velmor.migration.model_sources import JsonClassSchemaLoader
    interpreters.destroy(interp)
    print(made, type(JsonClassSchemaLoader.__dict__["_load_schemas"]).__name__)
    """)
    refused = ("<class 'ImportError'>: Interpreter change detected - this module can only be loaded into the main "
               "interpreter.")
    assert out == f"{refused}\nCREATED\n{refused}\n['_enrich_schema', '_load_schemas'] Recorded\n"


@pytest.mark.parametrize("meanwhile, expected", [
    # The K-th collection of the first load lets another thread load a module meanwhile; that
    # thread waits for the type being made, so the pause ends by its timeout.
    pytest.param("""
    def meanwhile(seen):
        done = threading.Event()
        threading.Thread(target=lambda: (importlib.import_module(SECOND), done.set())).start()
        done.wait(0.2)
    """, {"ok"}, id="another-thread"),
    # The same thread loads a module from the collection: it gets an error, not a second making.
    pytest.param("""
    def meanwhile(seen):
        try:
            importlib.import_module(SECOND)
        except RuntimeError as e:
            seen.append(str(e))
    """, {"ok", "ok, re-entered: native_function used while it is being made"}, id="re-entrant"),
])
def test_a_collection_during_the_function_type_making(meanwhile, expected):
    out = run_child(SWEEP + textwrap.dedent(meanwhile) + textwrap.dedent(f"""
    import _imp, importlib, threading
    SECOND = {SECOND!r}

    def case(k):
        seen = []
        count = 0
        def on_collection(phase, info):
            nonlocal count
            if phase == "start":
                count += 1
                if count == k:
                    meanwhile(seen)
        real_exec = _imp.exec_dynamic
        def exec_dynamic(module):
            _imp.exec_dynamic = real_exec
            gc.callbacks.append(on_collection)
            gc.set_threshold(1)
            try:
                return real_exec(module)
            finally:
                gc.set_threshold(700)
                gc.callbacks.remove(on_collection)
        _imp.exec_dynamic = exec_dynamic
        importlib.import_module({FIRST!r})
        for thread in threading.enumerate():
            if thread is not threading.main_thread():
                thread.join()
        if count < k:
            return "end"
        action = importlib.import_module(SECOND).GatePutAction
        function = type(action.action)
        if not consistent(function) or sorted(vars(function)) != {FUNCTION_NAMES!r}:
            return f"type spoilt: {{sys.getrefcount(function)}} {{len(gc.get_referrers(function))}}"
        action(print).action.__name__
        return "ok" + (", re-entered: " + seen[0] if seen else "")

    sweep(case)
    """), timeout=240)
    results = outcomes(out)
    assert set(results) == expected, out[-3000:]


FUNCTION_NAMES = sorted([
    "__annotations__", "__call__", "__code__", "__defaults__", "__delattr__", "__dict__", "__doc__",
    "__get__", "__getattribute__", "__globals__", "__kwdefaults__", "__module__", "__name__",
    "__qualname__", "__reduce__", "__repr__", "__setattr__"])
