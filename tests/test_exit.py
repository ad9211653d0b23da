"""A daemon thread that is inside a native call when the interpreter exits. Once finalization has
begun, a thread that tries to take the interpreter lock is ended where it stands (pthread_exit,
an unwind through every frame): a native frame on its way must neither touch the interpreter
nor end the process. Each program runs in fresh interpreters, native and as plain Python code,
several times (timing decides where the thread is when it is stopped): both exit with status 0
and print the same."""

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
}

DELAYS = ["0", "0.0005", "0.001", "0.002", "0.005"]

# AddressSanitizer cannot follow a forced unwind: the frames it unwinds keep their stack poison,
# and the sanitizer's own runtime, run from the next cleanup there, reports its own writes.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer misreads the stack a forced unwind leaves")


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
