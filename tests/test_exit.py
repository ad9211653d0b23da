"""A daemon thread that is inside a native call, or anywhere else in a native entry (binding, a
traceback entry, a generator's step, throw or freeing, a property read, a setter, a freeing, a
module's create), when the interpreter exits. Once finalization has begun, a thread that tries to
take the interpreter lock is ended where it stands (pthread_exit, an unwind through every frame):
a native frame on its way must neither touch the interpreter nor end the process. Each program
runs in fresh interpreters, native and as plain Python code, several times (timing decides where
the thread is when it is stopped): both exit with status 0 and print the same."""

import os
import subprocess
import sys
import textwrap

import pytest

# A program's thread sets `started` once it is inside the call, then sleeps DELAY seconds there
# (or runs on); the main thread returns once every thread has started.
PRELUDE = """
import sys, tempfile, threading, time
NATIVE = sys.argv[1] == "native"
DELAY = float(sys.argv[2])
started = threading.Event()

def slow(*args):
    started.set()
    time.sleep(DELAY)
    return {"status": "done"}

def daemon(target):
    threading.Thread(target=target, daemon=True).start()
"""

# An application folder to deploy (the working directory) and a transport that answers that
# it is deployed already, which the deploy action handles in an except clause (indented as the
# programs, which it starts).
DEPLOYED = """
        import os, pathlib
        from velmor.errors import VelmorCloudAlreadyDeployedError
        app = pathlib.Path(tempfile.mkdtemp())
        (app / "src").mkdir()
        (app / "src" / "main.py").write_text("")
        (app / "requirements.txt").write_text("")
        os.chdir(app)
        def refuse(name, request):
            raise VelmorCloudAlreadyDeployedError("exists")
"""

# Garbage whose finalizer sleeps, made for the first collection that starts once `arm()` has been
# called while `entry`'s frame is the running one (collections run at every allocation from then
# on). A native function has no frame of its own: the entry it adds to an error's traceback is
# made while its caller's frame runs, so that caller makes its frame object first (a frame left
# later links to it without an allocation).
ARMED_COLLECTION = """
        import gc
        class Cycle:
            def __del__(self):
                slow()
        armed = False
        def arm():
            global armed
            armed = True
            gc.set_threshold(1)
        def on_collection(phase, info):
            global armed
            if phase == "start" and armed and sys._getframe(1).f_code is entry:
                armed = False
                c = Cycle(); c.c = c
        gc.callbacks.append(on_collection)
"""

# A native generator function and its plain twin; the generator type is made beforehand.
GENERATORS = """
        if NATIVE:
            from velmor.migration.model_sources import JsonClassSchemaLoader
            schemas = JsonClassSchemaLoader(tempfile.mkdtemp()).iter_app_schemas
        else:
            def schemas():
                yield from ()
        schemas()
"""

# A function whose __kwdefaults__ holds, instead of the default of list_all, a key that hashes as
# that name, so that the lookup of the default runs its __eq__ (before each body runs).
KWDEFAULTS = """
        def listing(name, request):
            return {"details": {}}
        if NATIVE:
            from velmor.cloud.services.actions.rollout_listing import RolloutListingAction
            f = RolloutListingAction.action
            action = RolloutListingAction(listing, credentials=b"x").action
        else:
            def f(*, list_all=True):
                return listing("RolloutListing", {"list_all": list_all})
            action = f
        del f.__kwdefaults__["list_all"]
        f.__kwdefaults__[Key()] = True
"""

PROGRAMS = {
    # The body calls outside code (the transport) that sleeps.
    "action call": """
        if NATIVE:
            from velmor.cloud.services.actions.gate_put import GatePutAction
            def run():
                GatePutAction(slow, credentials=b"x").action("env", password="p")
        else:
            def run():
                slow("GatePut", {})
        daemon(run)
        started.wait()
    """,
    # A generator step calls a method that sleeps.
    "generator step": """
        if NATIVE:
            from velmor.migration.model_sources import JsonClassSchemaLoader
            class Loader(JsonClassSchemaLoader):
                def _enriched_user_schemas(self):
                    slow()
                    return []
            def run():
                list(Loader(tempfile.mkdtemp()).iter_app_schemas())
        else:
            def schemas():
                yield from slow()
            def run():
                list(schemas())
        daemon(run)
        started.wait()
    """,
    # The body drops the last reference to the transport's reply, whose finalizer sleeps.
    "finalizer run by the body": """
        class Reply(dict):
            def __del__(self):
                slow()
        def transport(name, request):
            return Reply(status="done")
        if NATIVE:
            from velmor.cloud.services.actions.gate_put import GatePutAction
            def run():
                GatePutAction(transport, credentials=b"x").action("env", password="p")
        else:
            def run():
                transport("GatePut", {})
        daemon(run)
        started.wait()
    """,
    # The first use of the runtime's generator type: making it runs a collection, whose
    # finalizer sleeps.
    "first use of a runtime type": """
        import gc
        if NATIVE:
            from velmor.migration.model_sources import JsonClassSchemaLoader
            first = JsonClassSchemaLoader(tempfile.mkdtemp()).iter_app_schemas
        else:
            def first():
                yield from ()
        gc.disable()
        class Cycle:
            def __del__(self):
                slow()
        def run():
            c = Cycle(); c.c = c; del c
            gc.set_threshold(1); gc.enable(); first()
        daemon(run)
        started.wait()
    """,
    # An except clause of the body (the error being handled is the thread's) calls code that
    # sleeps.
    "except clause": DEPLOYED + """
        if NATIVE:
            from velmor.cloud.services.actions.rollout_start import RolloutStartAction
            class Deploy(RolloutStartAction):
                def _redeploy(self, request):
                    return slow()
            def run():
                Deploy(refuse, credentials=b"x").action("docker", "delta", "dev", no_input=True)
        else:
            def run():
                try:
                    refuse("CreateAppDeploy", {})
                except VelmorCloudAlreadyDeployedError:
                    slow()
        daemon(run)
        started.wait()
    """,
    # The same, the code that sleeps called by another native call: that one's boundary is met
    # while the first one's except clause is running.
    "native call from an except clause": DEPLOYED + """
        if NATIVE:
            from velmor.cloud.services.actions.gate_put import GatePutAction
            from velmor.cloud.services.actions.rollout_start import RolloutStartAction
            class Deploy(RolloutStartAction):
                def _redeploy(self, request):
                    return GatePutAction(slow, credentials=b"x").action("env", password="p")
            def run():
                Deploy(refuse, credentials=b"x").action("docker", "delta", "dev", no_input=True)
        else:
            def run():
                try:
                    refuse("CreateAppDeploy", {})
                except VelmorCloudAlreadyDeployedError:
                    slow("GatePut", {})
        daemon(run)
        started.wait()
    """,
    # Several threads calling on and on, each stopped wherever it is.
    "several threads": """
        count = 4
        ready = threading.Barrier(count + 1)
        if NATIVE:
            from velmor.cloud.services.actions.gate_put import GatePutAction
            from velmor.migration.model_sources import JsonClassSchemaLoader
            class Loader(JsonClassSchemaLoader):
                def _enriched_user_schemas(self):
                    time.sleep(DELAY)
                    return [1, 2]
            def act():
                GatePutAction(lambda name, request: time.sleep(DELAY) or {}, credentials=b"x").action("env", password="p")
            def step():
                list(Loader(tempfile.mkdtemp()).iter_app_schemas())
        else:
            def act():
                (lambda name, request: time.sleep(DELAY) or {})("GatePut", {})
            def step():
                list(x for x in (time.sleep(DELAY) or [1, 2]))
        def forever(call):
            def run():
                call()
                ready.wait()
                while True:
                    call()
            return run
        for call in (act, step, act, step):
            daemon(forever(call))
        ready.wait()
    """,
    # Binding looks up a keyword-only default in __kwdefaults__, whose key's __eq__ sleeps.
    "binding": """
        class Key:
            def __hash__(self):
                return hash("list_all")
            def __eq__(self, other):
                slow()
                return True
    """ + KWDEFAULTS + """
        daemon(action)
        started.wait()
    """,
    # The same at the timing calls have by themselves: the thread calls on and on, each lookup
    # taking a few milliseconds, and the main thread returns once it has begun.
    "binding, called on and on": """
        class Key:
            def __hash__(self):
                return hash("list_all")
            def __eq__(self, other):
                started.set()
                time.sleep(0.005)
                return True
    """ + KWDEFAULTS + """
        def run():
            while True:
                action()
        daemon(run)
        started.wait()
    """,
    # The body returns what its declared result refuses; the entry then added to the error's
    # traceback allocates, and the collection there runs a finalizer that sleeps.
    "traceback entry of a call": ARMED_COLLECTION + """
        def answer(self, prompt):
            arm()
            return 0  # not text
        if NATIVE:
            from velmor.cloud.services.actions.rollout_start import RolloutStartAction
            class Deploy(RolloutStartAction):
                _input = answer
            def run():
                sys._getframe()
                try:
                    Deploy(print, credentials=b"x").want_deploy_input()
                except TypeError:
                    pass
            entry = run.__code__
        else:
            class Deploy:
                _input = answer
                def want_deploy_input(self):
                    given = self._input("Do you want to deploy your app? (y/N): ")
                    raise TypeError(f"Expected unicode, got {type(given).__name__}")
            def run():
                sys._getframe()
                try:
                    Deploy().want_deploy_input()
                except TypeError:
                    pass
            entry = Deploy.want_deploy_input.__code__
        daemon(run)
        started.wait()
    """,
    # The same for a generator's step: the method it calls raises (an error made beforehand, so
    # that none is made on the way out), and the step's entry runs the collection.
    "traceback entry of a generator step": ARMED_COLLECTION + """
        refused = LookupError("refused")
        def refuse(self):
            arm()
            raise refused
        if NATIVE:
            from velmor.migration.model_sources import JsonClassSchemaLoader
            class Loader(JsonClassSchemaLoader):
                _enriched_user_schemas = refuse
            schemas = Loader(tempfile.mkdtemp()).iter_app_schemas
        else:
            def schemas():
                yield from refuse(None)
        schemas()
        def run():
            sys._getframe()
            try:
                list(schemas())
            except LookupError:
                pass
        entry = run.__code__ if NATIVE else schemas.__code__
        daemon(run)
        started.wait()
    """,
    # The generator's freeing calls back a weak reference to it, which sleeps.
    "generator freed": GENERATORS + """
        import weakref
        refs = []
        def run():
            made = schemas()
            refs.append(weakref.ref(made, lambda ref: slow()))
            del made
        daemon(run)
        started.wait()
    """,
    # throw() makes the exception of the class it is given, whose __init__ sleeps.
    "generator throw": GENERATORS + """
        class Refused(Exception):
            def __init__(self, *args):
                slow()
                super().__init__(*args)
        def run():
            try:
                schemas().throw(Refused)
            except Refused:
                pass
        daemon(run)
        started.wait()
    """,
    # A subclass gives the native property a getter of its own, which sleeps: the property's own
    # read calls it.
    "property read": """
        def sleepy(self):
            slow()
            return True
        if NATIVE:
            import pathlib
            from velmor.migration.migration_records import MigrationFile, ModuleTypes
            class File(MigrationFile):
                is_initial = MigrationFile.is_initial.getter(sleepy)
            file = File(pathlib.Path("0000_initial.py"), ModuleTypes.APP, 0)
        else:
            class File:
                is_initial = property(lambda self: False).getter(sleepy)
            file = File()
        def run():
            file.is_initial
        daemon(run)
        started.wait()
    """,
    # The function's last reference goes with its class's attribute; its __dict__ holds an object
    # whose finalizer sleeps.
    "function freed": """
        class Kept:
            def __del__(self):
                slow()
        if NATIVE:
            from velmor.migration.history_ledger import BaseMigrationStore as Store
        else:
            class Store:
                def save_migration(self, migration_file):
                    pass
        Store.save_migration.kept = Kept()
        def run():
            del Store.save_migration
        daemon(run)
        started.wait()
    """,
    # The module's create reads the name of the module to make, which sleeps. For an extension
    # module, three reads of it come first (the dynamic loader's, the module definition's); the
    # fourth is the create's own. A source module is made on the first.
    "module create": """
        import importlib.machinery, importlib.util, pathlib
        if NATIVE:
            import velmor.cloud.services.actions.gate_drop
            found = importlib.util.find_spec("velmor.cloud.services.actions.gate_drop")
            create_read = 4
        else:
            source = pathlib.Path(tempfile.mkdtemp()) / "gate_drop.py"
            source.write_text("")
            found = importlib.util.spec_from_file_location("gate_drop", source)
            create_read = 1
        class SlowName(importlib.machinery.ModuleSpec):
            reads = 0
            @property
            def name(self):
                SlowName.reads += 1
                if SlowName.reads == create_read:
                    slow()
                return self._name
            @name.setter
            def name(self, value):
                self._name = value
        asked = SlowName(found.name, found.loader, origin=found.origin)
        def run():
            importlib.util.module_from_spec(asked)
        daemon(run)
        started.wait()
    """,
    # Many threads stopped inside a call each hold a reference to one object (the call's payload);
    # then the interpreter's last collection takes and drops references to it while they are
    # stopped, and counts what they hold. A stopped thread releases nothing, as a stopped Python
    # frame keeps its locals: every reference is still there.
    "references a stopped thread holds": """
        import gc, os
        THREADS = 200
        class Last:
            def __del__(self):
                for gate in self.gates:
                    gate.release()  # each thread wakes and is stopped
                held = self.payload
                end = time.monotonic() + 0.3
                while time.monotonic() < end:
                    taken = [held] * 1000
                    del taken
                time.sleep(0.3)
                print(sys.getrefcount(held) - 3, "references held by stopped threads", flush=True)
        last = Last()
        last.cycle = last
        last.payload = os.urandom(16)
        last.gates = [threading.Lock() for _ in range(THREADS)]
        gc.set_threshold(1_000_000)  # left for the interpreter's last collection, after the threads stop
        ready = threading.Semaphore(0)
        if NATIVE:
            from velmor.cloud.services.actions.gate_put import GatePutAction
            class Put(GatePutAction):
                def _credentials_data(self):
                    return last.payload
            def call(gate):
                def transport(name, request):
                    ready.release()
                    gate.acquire()
                Put(transport).action("env", password="p")
        else:
            def call(gate):
                payload = last.payload
                ready.release()
                gate.acquire()
        for gate in last.gates:
            gate.acquire()
            threading.Thread(target=call, args=(gate,), daemon=True).start()
        for _ in range(THREADS):
            ready.acquire()
        del last, gate
    """,
}

# A function's setter drops the old value, whose finalizer sleeps: (class of the old value, the
# value set).
SETTERS = {
    "__doc__": ("object", "None"),
    "__name__": ("str", '"renamed"'),
    "__qualname__": ("str", '"Store.renamed"'),
    "__annotations__": ("dict", "{}"),
}
for attribute, (kind, value) in SETTERS.items():
    PROGRAMS[f"function's {attribute} set"] = f"""
        class Old({kind}):
            def __del__(self):
                slow()
        if NATIVE:
            from velmor.migration.history_ledger import BaseMigrationStore
            f = BaseMigrationStore.save_migration
        else:
            def f(self, migration_file):
                pass
        f.{attribute} = Old({'"old"' if kind == "str" else ""})
        def run():
            f.{attribute} = {value}
        daemon(run)
        started.wait()
    """

DELAYS = ["0", "0.0005", "0.001", "0.002", "0.005"]



def run_program(source, side, delay):
    program = PRELUDE + textwrap.dedent(source) + "print('main returns')\n"
    env = dict(os.environ)
    if env.get("PYTHONMALLOC") != "malloc":
        env["PYTHONMALLOC"] = "debug"  # a free without the interpreter lock fails at once
    done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", program, side, delay], env=env,
                          capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


@pytest.mark.parametrize("name", PROGRAMS)
def test_a_daemon_thread_inside_a_native_call_at_exit(name):
    for delay in DELAYS:
        expected = run_program(PROGRAMS[name], "plain", delay)
        assert expected[0] == 0, expected[2][-3000:]
        got = run_program(PROGRAMS[name], "native", delay)
        assert got[0] == 0, f"delay {delay}: exited with {got[0]}\n{got[2][-3000:]}"
        assert got[1:] == expected[1:]
