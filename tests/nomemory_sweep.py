"""The allocation-failure sweep: a module's first import with its N-th allocation failing, for
every N, each in a fork of one prepared interpreter, then the import retried with the memory back.

Every fork must either load the module as an undisturbed load does, or raise (MemoryError or
another exception) and load it so on the retry; none may crash or abort. What "as an undisturbed
load does" means: the same public names, the same classes with the same members, every native
function with the same names, defaults, annotations, signature and refusal of an unknown keyword,
the module's loader the one its import found, and the module's smoke call (where it has one) giving
the same result.

Two starting points: the prepared interpreter has loaded no native module yet (`--first`: the
runtime's own one-time work is swept too), or it has loaded the module's native imports and
another native module before (the default: a later module's first import).

    python3.11 tests/nomemory_sweep.py velmor.cloud.services.actions.gate_put
    python3.11 tests/nomemory_sweep.py --first velmor.mixins.lineage_support
    python3.11 tests/nomemory_sweep.py --all    # every native module, both starting points (CI)

Exit status 1 when any fork failed; each failure names its N.
"""

import argparse
import faulthandler
import importlib
import importlib.machinery
import inspect
import json
import os
import signal
import sys
import time

import _testcapi

# Native modules loaded first by the later-import runs (the first not swept itself): they share
# nothing with the others but the runtime.
OTHER_NATIVES = ("velmor.cloud.services.actions.vault_listing", "velmor.cloud.services.actions.vault_drop")

# Modules --all leaves out. The records module's classes are dataclasses, whose methods the
# dataclasses module compiles from source: CPython 3.11's compiler itself crashes when one of its
# allocations fails there, as it does for the same records written in Python.
NOT_SWEPT = {"velmor.migration.migration_records"}


# ------------------------------------------------------------------ what a load gives


def _smoke_action(module, cls, *args, **kwargs):
    sent = []

    def transport(name, request):
        sent.append((name, sorted(request.items())))
        return {"status": "done"}

    result = getattr(module, cls)(transport, credentials=b"x").action(*args, **kwargs)
    return repr((result, sent))


def _smoke_scanner(module):
    import tempfile
    from pathlib import Path

    from velmor.migration.migration_records import ModuleTypes

    with tempfile.TemporaryDirectory() as folder:
        for name in ("0001_next.py", "0000_initial.py", "notes.txt"):
            Path(folder, name).write_text("")
        scanner = module.ScriptScanner(Path(folder), module_type=ModuleTypes.APP)
        return repr([(m.number, m.path.name) for m in scanner] + [scanner.last_migration_number])


SMOKE = {
    "velmor.cloud.services.actions.gate_put": lambda m: _smoke_action(m, "GatePutAction", "env", password="p"),
    "velmor.migration.script_scanner": _smoke_scanner,
}


def _is_native(obj):
    return type(obj).__name__ == "native_function"


def _refusal(fn):
    try:
        fn(_no_such_parameter=1)
    except TypeError as e:
        return str(e)
    return "accepted"


def _function_print(fn):
    return [fn.__name__, fn.__qualname__, fn.__module__, repr(fn.__defaults__), repr(fn.__kwdefaults__),
            repr(fn.__annotations__), str(inspect.signature(fn)), _refusal(fn)]


def fingerprint(module):
    """What a load of the module gives, as text to compare."""
    found = {"__loader__ is __spec__.loader": module.__loader__ is module.__spec__.loader}
    for name, value in sorted(vars(module).items()):
        if name.startswith("__"):
            continue
        if _is_native(value):
            found[name] = _function_print(value)
        elif isinstance(value, type) and value.__module__ == module.__name__:
            members = {}
            for member, raw in vars(value).items():
                fn = raw.fget if isinstance(raw, property) else getattr(raw, "__func__", raw)
                members[member] = [type(raw).__name__] + (_function_print(fn) if _is_native(fn) else [])
            found[name] = [value.__qualname__, [b.__qualname__ for b in value.__mro__], members]
        else:
            found[name] = type(value).__qualname__
    smoke = SMOKE.get(module.__name__)
    if smoke:
        found["smoke call"] = smoke(module)
    return json.dumps(found, sort_keys=True)


# ------------------------------------------------------------------ forks

FORK_SECONDS = 30  # a fork still running then hangs: it is ended and reported
MAX_ALLOCATIONS = 20_000  # a module's import makes a few hundred


def _in_fork(work):
    """Runs work() in a fork; returns (its text, how the fork ended: None when it exited cleanly)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        signal.alarm(FORK_SECONDS)
        try:
            text = work()
        except BaseException as e:  # noqa: BLE001 - reported to the sweep
            text = f"harness error: {type(e).__name__}: {e}"
        os.write(write_end, text.encode("utf-8", "backslashreplace"))
        os._exit(0)
    os.close(write_end)
    chunks = []
    while chunk := os.read(read_end, 65536):
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    text = b"".join(chunks).decode()
    if os.WIFSIGNALED(status):
        return text, f"killed by {signal.Signals(os.WTERMSIG(status)).name}"
    if os.WEXITSTATUS(status) != 0:
        return text, f"exit status {os.WEXITSTATUS(status)}"
    return text, None


def _import_failing(name, n):
    """The import with its allocation n + 1 failing: the exception it raised (None when it
    loaded), and whether that allocation was reached (an import that made fewer leaves it to the
    allocations that follow)."""
    try:
        _testcapi.set_nomemory(n, n + 1)
        try:
            importlib.import_module(name)
            try:
                for _ in range(1000):
                    object()
            except MemoryError:
                return None, False
        finally:
            _testcapi.remove_mem_hooks()
    except BaseException as e:  # noqa: BLE001
        return e, True
    return None, True


def _native(module):
    """Whether a loaded module is an extension module, judged by the module object itself: a new
    search by its name finds nothing for an entry of sys.modules that no finder made (typing puts
    its classes typing.io and typing.re there)."""
    origin = getattr(getattr(module, "__spec__", None), "origin", None) or getattr(module, "__file__", None)
    return isinstance(origin, str) and origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def _ours(name, native):
    """Whether the module is one of the package's native modules."""
    return name.startswith("velmor.") and native


def _imported_with(name):
    """The modules an undisturbed import of the module loads besides it, in the order they began:
    (name, whether it is an extension module) each."""
    def imported():
        before = set(sys.modules)
        importlib.import_module(name)
        return json.dumps([(m, _native(module)) for m, module in list(sys.modules.items())
                           if m not in before and m != name])

    text, ended = _in_fork(imported)
    if ended or text.startswith("harness error"):
        raise RuntimeError(f"an undisturbed import of {name} failed: {ended or text}")
    return json.loads(text)


def prepare(name, first):
    """Imports what the module's import needs besides itself: the Python modules it imports,
    and (unless `first`) the native ones too and another native module. A first import sweeps
    the native modules it imports with it."""
    for dependency, native in _imported_with(name):
        if not (first and native):
            importlib.import_module(dependency)
    if not first:
        importlib.import_module(next(m for m in OTHER_NATIVES if m != name))
    loaded = [m for m, module in list(sys.modules.items()) if _ours(m, _native(module))]
    if first and loaded:
        raise RuntimeError(f"native modules loaded before the sweep: {loaded}")


def sweep(name, first):
    """Sweeps every allocation of the module's first import: the failures, the number of
    allocations swept and how many forks ended which way."""
    prepare(name, first)
    reference, ended = _in_fork(lambda: (importlib.import_module(name), fingerprint(sys.modules[name]))[1])
    if ended or reference.startswith("harness error"):
        raise RuntimeError(f"an undisturbed load of {name} failed: {ended or reference}")

    def attempt(n):
        error, reached = _import_failing(name, n)
        if not reached:
            return "end"
        first_try = "loaded" if error is None else type(error).__name__
        if error is not None:
            try:
                importlib.import_module(name)
            except BaseException as e:  # noqa: BLE001
                return f"{first_try}, then the retry raised {type(e).__name__}: {e}"
        try:
            got = fingerprint(sys.modules[name])
        except BaseException as e:  # noqa: BLE001
            return f"{first_try}, then reading the load raised {type(e).__name__}: {e}"
        if got != reference:
            got, expected = json.loads(got), json.loads(reference)
            differing = sorted(k for k in got.keys() | expected.keys() if got.get(k) != expected.get(k))
            shown = "".join(f"\n    {k}: {got.get(k)!r}\n    {'':{len(k)}}  undisturbed: {expected.get(k)!r}"
                            for k in differing)
            return f"{first_try}, and the load differs from an undisturbed one:{shown}"
        return "ok " + first_try

    failures, outcomes = [], {}
    for n in range(MAX_ALLOCATIONS):
        text, ended = _in_fork(lambda: attempt(n))
        if text == "end" and not ended:
            return failures, n, outcomes
        if ended:
            failures.append(f"allocation {n + 1}: the fork was {ended} ({text or 'nothing reported'})")
        elif not text.startswith("ok "):
            failures.append(f"allocation {n + 1}: {text}")
        else:
            outcomes[text[3:]] = outcomes.get(text[3:], 0) + 1
    failures.append(f"the import made more than {MAX_ALLOCATIONS} allocations: the sweep stopped there")
    return failures, MAX_ALLOCATIONS, outcomes


def sweep_all():
    """Every native module from both starting points (the first native import only for a module
    whose import loads no other), each run in an interpreter of its own, several at once."""
    import subprocess
    from concurrent.futures import ThreadPoolExecutor

    from leak_cases import native_modules

    runs = []
    for name in native_modules():
        if name in NOT_SWEPT:
            continue
        if not any(_ours(m, native) for m, native in _imported_with(name)):
            runs.append([name, "--first"])
        runs.append([name])

    def run(arguments):
        return subprocess.run([sys.executable, __file__, *arguments], capture_output=True, text=True)

    failed = 0
    with ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        for arguments, done in zip(runs, pool.map(run, runs)):
            print(done.stdout, end="", flush=True)
            if done.returncode != 0:
                failed += 1
                print(f"  {' '.join(arguments)}: exit status {done.returncode}\n{done.stderr[-3000:]}")
    print(f"{len(runs) - failed} passed, {failed} failed")
    return 1 if failed else 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("module", nargs="?")
    parser.add_argument("--first", action="store_true", help="no native module loaded before the sweep")
    parser.add_argument("--all", action="store_true", help="every native module, from both starting points")
    args = parser.parse_args(argv)
    faulthandler.enable()
    if args.all:
        return sweep_all()
    if not args.module:
        parser.error("name a module, or give --all")
    start = time.monotonic()
    failures, total, outcomes = sweep(args.module, args.first)
    kind = "first native import" if args.first else "later import"
    print(f"{args.module} ({kind}): {total} allocations swept in {time.monotonic() - start:.1f} s; "
          f"{', '.join(f'{v} {k}' for k, v in sorted(outcomes.items()))}; {len(failures)} failed")
    for failure in failures:
        print("  " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
