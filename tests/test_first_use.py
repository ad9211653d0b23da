"""What the runtime makes once per process (its function, generator and property types) under
the schedules that can meet its first use: another thread, a collection that runs Python code
(another thread, or the same thread re-entering), an allocation that fails, a fork. And what the
runtime keeps belongs to the main interpreter: a sub-interpreter loads no native module."""

import os
import shutil
import subprocess
import sys
import sysconfig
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


@pytest.mark.parametrize("threads", [2, 8])
def test_threads_making_their_first_generators_at_once(threads):
    """The first generator's type is registered with collections.abc.Generator, which runs Python
    code: the first registration pauses until the other threads have their first generators. None
    of them waits for it: they make theirs, one of them publishes, and the first making, ending
    last, drops its type, which nothing keeps (the ABC holds the types it knows weakly)."""
    out = run_child(SWEEP + GENERATOR + f"""
import threading, weakref
THREADS = {threads}
""" + """
registered, kinds = [], []
start, others_done = threading.Barrier(THREADS), threading.Event()
real_register = abc.ABCMeta.register

def register(cls, subclass):
    if cls is collections.abc.Generator and subclass.__name__ == "native_generator":
        registered.append(weakref.ref(subclass))
        if len(registered) == 1:
            others_done.wait(10)
    return real_register(cls, subclass)

def use():
    start.wait()
    kinds.append(type(loader.iter_app_schemas()))
    if len(kinds) == THREADS - 1:
        others_done.set()

abc.ABCMeta.register = register
workers = [threading.Thread(target=use) for _ in range(THREADS)]
for worker in workers:
    worker.start()
for worker in workers:
    worker.join()
made = kinds[0]
gc.collect()
print(len(registered) > 1, all(kind is made for kind in kinds), [ref() for ref in registered if ref()] == [made],
      issubclass(made, collections.abc.Generator), isinstance(loader.iter_app_schemas(), collections.abc.Generator),
      consistent(made))
""")
    assert out == "True True True True True True\n"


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


# An embedding program: each module named on its command line is imported, one line per import;
# "--" finalizes the interpreter and initializes it again.
REINITIALIZING = r"""
#include <Python.h>
#include <stdio.h>
#include <string.h>

static void import_and_report(const char* name) {
    PyObject* module = PyImport_ImportModule(name);
    if (module) {
        printf("%s: imported\n", name);
        Py_DECREF(module);
        return;
    }
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    PyObject* text = value ? PyObject_Str(value) : NULL;
    printf("%s: %s: %s\n", name, ((PyTypeObject*)type)->tp_name, text ? PyUnicode_AsUTF8(text) : "?");
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    PyErr_Clear();
}

int main(int argc, char** argv) {
    Py_Initialize();
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            if (Py_FinalizeEx() < 0) return 2;
            Py_Initialize();
            continue;
        }
        import_and_report(argv[i]);
    }
    fflush(stdout);
    return Py_FinalizeEx() < 0 ? 2 : 0;
}
"""


def embedding_program(tmp_path):
    """The program built against this interpreter's library, or a skip where no C compiler or
    python-config is found."""
    compiler = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc") or shutil.which("clang")
    version = sysconfig.get_config_var("VERSION")
    config = (shutil.which(f"python{version}-config", path=os.path.join(sys.base_prefix, "bin"))
              or shutil.which(f"python{version}-config"))
    if not compiler or not config:
        pytest.skip("no C compiler or python-config to build an embedding program")
    flags = subprocess.run([config, "--cflags", "--ldflags", "--embed"], capture_output=True, text=True)
    if flags.returncode != 0:
        pytest.skip(f"python-config gives no embedding flags: {flags.stderr.strip()}")
    source = tmp_path / "reinitializing.c"
    source.write_text(REINITIALIZING)
    program = tmp_path / "reinitializing"
    libdir = sysconfig.get_config_var("LIBDIR")
    build = subprocess.run([compiler, str(source), "-o", str(program), *flags.stdout.split(),
                            *(sysconfig.get_config_var("LINKFORSHARED") or "").split(), f"-Wl,-rpath,{libdir}"],
                           capture_output=True, text=True)
    assert build.returncode == 0, build.stderr[-3000:]
    return program


def test_a_second_initialization_loads_no_native_module(tmp_path):
    """What the runtime keeps (its types, names, caches) is the first interpreter's, gone with it:
    after the interpreter is finalized and initialized again in the same process, a native module
    never imported before is refused as well as the one imported already. The module imported
    second imports no native module."""
    program = embedding_program(tmp_path)
    first, second = "velmor.migration.migration_records", "velmor.cloud.services.actions.gate_put"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path for path in sys.path if path))
    env.pop("PYTHONHOME", None)
    if sys.base_prefix == sys.base_exec_prefix:
        env["PYTHONHOME"] = sys.base_prefix
    done = subprocess.run([str(program), first, "--", second, first], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, f"exited with {done.returncode}\n{done.stderr[-3000:]}"
    lines = done.stdout.splitlines()
    assert lines[0] == f"{first}: imported", done.stdout
    assert lines[1].startswith(f"{second}: ImportError: "), done.stdout
    assert lines[2].startswith(f"{first}: ImportError: ") and "has already been imported" in lines[2], done.stdout
    assert len(lines) == 3, done.stdout


@pytest.mark.parametrize("meanwhile", [
    # The K-th collection of the first load lets another thread load a module meanwhile: it makes
    # the type itself when none is published yet, waiting for no one.
    pytest.param("""
    def meanwhile(seen):
        done = threading.Event()
        threading.Thread(target=lambda: (importlib.import_module(SECOND), done.set())).start()
        if not done.wait(10):
            seen.append("the other thread is still loading")
    """, id="another-thread"),
    # The same thread loads a module from the collection: one more making, as another thread's.
    pytest.param("""
    def meanwhile(seen):
        try:
            importlib.import_module(SECOND)
        except Exception as e:
            seen.append(f"{type(e).__name__}: {e}")
    """, id="re-entrant"),
])
def test_a_collection_during_the_function_type_making(meanwhile):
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
        gc.collect()
        made = sum(kind.__name__ == "native_function" for kind in object.__subclasses__())
        return "ok" + (", meanwhile: " + seen[0] if seen else "") + (f", {{made}} types kept" if made != 1 else "")

    sweep(case)
    """), timeout=240)
    results = outcomes(out)
    assert set(results) == {"ok"}, out[-3000:]


FUNCTION_NAMES = sorted([
    "__annotations__", "__call__", "__code__", "__defaults__", "__delattr__", "__dict__", "__doc__",
    "__get__", "__getattribute__", "__globals__", "__kwdefaults__", "__module__", "__name__",
    "__qualname__", "__reduce__", "__repr__", "__setattr__"])


# No thread waits for another's making: plain Python never waits for a type, and the making runs
# Python code (finalizers, a registration) that may itself wait for the thread needing the type.
# Each program runs once with `first` a native generator function and once with `first` a plain
# Python one, which makes no type: both must end at once, cleanly, printing the same.
FIRST_GENERATORS = {
    "native": """
import tempfile
from velmor.migration.model_sources import JsonClassSchemaLoader
first = JsonClassSchemaLoader(tempfile.mkdtemp()).iter_app_schemas
""",
    "plain": """
def first():
    yield from ()
""",
}

# A finalizer that a collection in the thread's next allocation runs (the first of its first
# generator call, which makes the type): collections stay off until `collect_at_once()`.
FINALIZER = """
import collections.abc, gc, threading, time
gc.disable()

def garbage(finalize):
    class Garbage:
        def __del__(self):
            finalize()
    made = Garbage()
    made.cycle = made

def collect_at_once():
    gc.set_threshold(1)
    gc.enable()

def types_kept(kind):
    gc.collect()
    return sum(other.__name__ == kind.__name__ for other in object.__subclasses__())
"""


def as_plain_python(program, timeout=30):
    native, plain = (run_child(first + FINALIZER + program, timeout) for first in FIRST_GENERATORS.values())
    assert native == plain
    return native


@pytest.mark.parametrize("hook", ["finalizer", "registration"])
def test_a_making_that_needs_a_lock_the_user_holds(hook):
    """The making thread runs a finalizer (or the type's registration with Generator) that takes a
    lock; the main thread holds it while it needs the type."""
    out = as_plain_python(f"HOOK = {hook!r}" + """
import abc
lock, in_hook = threading.Lock(), threading.Event()
kinds = []

def take_the_lock():
    in_hook.set()
    with lock:
        pass

real_register = abc.ABCMeta.register
def register(cls, subclass):
    if threading.current_thread() is maker:
        take_the_lock()
    return real_register(cls, subclass)

def make():
    if HOOK == "finalizer":
        garbage(take_the_lock)
        collect_at_once()
    else:
        abc.ABCMeta.register = register
    kinds.append(type(first()))
    in_hook.set()

maker = threading.Thread(target=make)
with lock:
    maker.start()
    in_hook.wait()
    kinds.append(type(first()))
maker.join()
print(kinds[0] is kinds[1], issubclass(kinds[0], collections.abc.Generator), types_kept(kinds[0]))
""")
    assert out == "True True 1\n"


@pytest.mark.parametrize("stall", ["threading.Event().wait()", "time.sleep(3)"])
def test_exit_while_a_daemon_thread_makes_the_type(stall):
    """A daemon thread's making runs a finalizer that blocks (or sleeps past the exit); another
    daemon thread needs the type, and the main thread returns."""
    out = as_plain_python(f"""
def stall():
    in_finalizer.set()
    {stall}
""" + """
in_finalizer = threading.Event()

def make():
    garbage(stall)
    collect_at_once()
    first()

def use():
    first()
    print("used", flush=True)

threading.Thread(target=make, daemon=True).start()
in_finalizer.wait()
user = threading.Thread(target=use, daemon=True)
user.start()
user.join(2)
print("returned")
""")
    assert out == "used\nreturned\n"


def test_a_finalizer_on_the_making_thread_makes_a_generator():
    """The collection in the making runs a finalizer on the same thread that calls the generator
    function: that is one more making, which publishes; the outer one drops its type."""
    out = as_plain_python("""
inner = []
def call_it():
    try:
        inner.append(type(first()))
    except Exception as e:
        inner.append(f"{type(e).__name__}: {e}")

garbage(call_it)
collect_at_once()
outer = type(first())
gc.set_threshold(700)
print(inner == [outer] or inner, issubclass(outer, collections.abc.Generator), types_kept(outer))
""")
    assert out == "True True 1\n"


def test_forks_while_makings_fail_and_go_on():
    """Thirty-two threads make their first generators at once; the first thread's making fails (its
    registration refused) while the others' go on, and it forks at once, a few times: a fork has
    only the forking thread, and makes its own type, whatever the others held at the fork."""
    out = run_child(SWEEP + GENERATOR + """
import threading, time

def ended(pid, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"

def case(n):
    here = os.getpid()
    real_register = abc.ABCMeta.register
    def register(cls, subclass):
        if os.getpid() == here and subclass.__name__ == "native_generator":
            if threading.current_thread() is threads[0]:
                time.sleep(0.2)
                raise RuntimeError("refused")
            time.sleep(0.3)  # still making when the first thread forks
        return real_register(cls, subclass)
    abc.ABCMeta.register = register

    start, forks = threading.Barrier(32), []
    def use(i):
        start.wait()
        if i:
            time.sleep(0.01)
            loader.iter_app_schemas()
            return
        try:
            loader.iter_app_schemas()
        except RuntimeError:
            for _ in range(5):
                pid = os.fork()
                if pid == 0:
                    kind = type(loader.iter_app_schemas())
                    same = type(loader.iter_app_schemas()) is kind
                    os._exit(0 if same and issubclass(kind, collections.abc.Generator) else 1)
                forks.append(pid)
    threads = [threading.Thread(target=use, args=(i,)) for i in range(32)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    statuses = [ended(pid, 10) for pid in forks]
    return "undisturbed" if statuses == [0] * 5 else f"forks ended {statuses}"

sweep(case)
""", timeout=120)
    assert set(outcomes(out)) == {"undisturbed"}, out[-3000:]
