"""The reference-leak pass: every public operation of every native module, repeated many times
while the interpreter's live objects, allocated blocks and the reference counts of the arguments
and of None, True and False are watched.

The operations are found, not listed: every native function of every extension module under the
velmor package, with the refusals every one of them has (too many positional arguments, a missing
one, an unexpected keyword, hostile arguments: a wrong type or an outside call that raises). The
scenarios that need real arguments (main paths, outside failures, generator protocols) come from
the test modules, which register them here with `@leak_case` beside the tests they share fixtures
with; a generator a scenario returns gets its send/throw/close cases by itself.

    python3.11 tests/leak_cases.py            # the whole pass; exit status 1 names the leaks
    python3.11 tests/leak_cases.py scanner    # the operations whose name holds "scanner"
"""

import argparse
import gc
import importlib
import importlib.machinery
import importlib.util
import pkgutil
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

REPEAT = 10_000  # calls per case after the warm-up, in two rounds
WARM_UP = 100
SECONDS_PER_CASE = 1.0  # slow operations get fewer calls, never fewer than MIN_REPEAT
MIN_REPEAT = 200


@dataclass
class Case:
    operation: str  # "module:Class.method"
    what: str  # "main path", "too many arguments", ...
    make: object  # folder -> (call, watched objects)
    baseline: object = None  # folder -> call: an outside call that leaks by itself, measured alone
    expect: tuple = ()  # exception types the call may end with
    repeat: int = REPEAT


CASES = []  # registered by the test modules


def leak_case(operation, what="main path", *, baseline=None, expect=(), repeat=REPEAT):
    """Registers a scenario: the decorated function takes a scratch folder, prepares, and returns
    the call to repeat (or the call and the objects whose reference counts must not move)."""

    def register(make):
        CASES.append(Case(operation, what, make, baseline, tuple(expect), repeat))
        return make

    return register


# ------------------------------------------------------------------ discovery


def native_modules():
    """Every extension module of the installed velmor package, by dotted name."""
    import velmor

    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    names = []
    for info in pkgutil.walk_packages(velmor.__path__, "velmor."):
        found = importlib.util.find_spec(info.name)
        if found and found.origin and found.origin.endswith(suffixes):
            names.append(info.name)
    return sorted(names)


def is_native(obj):
    return type(obj).__name__ == "native_function"


def native_operations(module):
    """(name, native function) of the module's functions and of its classes' methods,
    properties, static and class methods."""
    found = []

    def add(name, member):
        for inner in (member, getattr(member, "__func__", None), getattr(member, "fget", None)):
            if is_native(inner):
                found.append((name, inner))
                return

    for name, value in vars(module).items():
        add(f"{module.__name__}:{name}", value)
        if isinstance(value, type) and value.__module__ == module.__name__:
            for member_name, member in vars(value).items():
                add(f"{module.__name__}:{name}.{member_name}", member)
    return found


class HostileError(Exception):
    pass


class Hostile:
    """An argument that refuses everything: any lookup, call, test, comparison or iteration."""

    def _refuse(self, *args, **kwargs):
        raise HostileError("hostile argument")

    __getattribute__ = __setattr__ = __delattr__ = __call__ = __iter__ = __len__ = _refuse
    __bool__ = __eq__ = __ne__ = __lt__ = __getitem__ = __setitem__ = __contains__ = _refuse
    __format__ = __str__ = __fspath__ = __index__ = __enter__ = _refuse
    __hash__ = None


def refusals(name, fn):
    """The cases every native function has, from its signature alone."""
    code = fn.__code__
    positional = code.co_varnames[: code.co_argcount]
    keyword_only = code.co_varnames[code.co_argcount: code.co_argcount + code.co_kwonlyargcount]
    required = len(positional) - len(fn.__defaults__ or ())
    required_kw = [k for k in keyword_only if k not in (fn.__kwdefaults__ or {})]

    def calling(args, kwargs):
        return lambda folder: (lambda: fn(*args, **kwargs))

    hostile = Hostile()
    needed_kw = {k: hostile for k in required_kw}
    cases = [Case(name, "too many arguments", calling([None] * (len(positional) + 1), {}), expect=(TypeError,))]
    if required or required_kw:
        cases.append(Case(name, "missing argument", calling([], {}), expect=(TypeError,)))
    cases.append(Case(name, "unexpected keyword",
                      calling([None] * required, {**needed_kw, "leak_probe_keyword": None}), expect=(TypeError,)))
    # Exact-type parameters refuse it; anything else runs the body into an outside call that raises.
    cases.append(Case(name, "hostile arguments", calling([hostile] * required, needed_kw), expect=(Exception,)))
    return cases


def generator_cases(case, sample):
    """send/throw/close of a generator the scenario's call returns."""
    if type(sample).__name__ != "native_generator":
        return []

    def derived(what, use, expect=()):
        def make(folder):
            call = case.make(folder)
            call, watched = call if isinstance(call, tuple) else (call, ())
            return (lambda: use(call())), watched

        return Case(case.operation, f"generator {what}", make, expect=expect, repeat=case.repeat)

    def first_then(action):
        def use(generator):
            next(generator, None)
            return action(generator)

        return use

    return [
        derived("send to a just-started one", lambda g: g.send(1), (TypeError,)),
        derived("throw of a bad value", lambda g: g.throw(1), (TypeError,)),
        derived("throw after the first item", first_then(lambda g: g.throw(KeyError("stop"))), (KeyError,)),
        derived("close after the first item", first_then(lambda g: g.close())),
        derived("run to the end", list),
    ]


# ------------------------------------------------------------------ measurement


@dataclass
class Growth:
    blocks: int
    objects: int
    counts: list = field(default_factory=list)  # of the watched objects, then None, True, False

    def minus(self, other):
        return Growth(self.blocks - other.blocks, self.objects - other.objects,
                      [a - b for a, b in zip(self.counts, other.counts)])

    def steady(self, other):
        """What grew in both rounds: a cache filling once shows in the first alone."""
        least = lambda a, b: min(a, b, key=abs) if (a > 0) == (b > 0) else 0
        return Growth(least(self.blocks, other.blocks), least(self.objects, other.objects),
                      [least(a, b) for a, b in zip(self.counts, other.counts)])


def snapshot(watched):
    gc.collect()
    blocks = sys.getallocatedblocks()
    objects = len(gc.get_objects())
    return blocks, objects, [sys.getrefcount(obj) for obj in (*watched, None, True, False)]


def repeat_call(call, expect, times):
    for _ in range(times):
        try:
            call()
        except expect:
            pass


def growth_of(call, watched, expect, times):
    """The growth per round of `times` calls, taken over two rounds."""
    rounds = []
    for _ in range(2):
        before = snapshot(watched)
        repeat_call(call, expect, times)
        after = snapshot(watched)
        rounds.append(Growth(after[0] - before[0] - 1, after[1] - before[1] - 1,
                             [a - b for a, b in zip(after[2], before[2])]))
    return rounds[0].steady(rounds[1])


def calls_for(call, expect, most):
    """As many calls as fit in the case's time, between MIN_REPEAT and `most`."""
    start = time.perf_counter()
    repeat_call(call, expect, WARM_UP)
    per_call = (time.perf_counter() - start) / WARM_UP
    return max(MIN_REPEAT, min(most, int(SECONDS_PER_CASE / max(per_call, 1e-9))))


def leaks(growth, times, names):
    """What grew by a tenth of a unit per call or more (a fixed slack for caches settling)."""
    limit = max(50, times // 10)
    found = []
    if growth.blocks >= limit:
        found.append(f"{growth.blocks} blocks")
    if growth.objects >= limit:
        found.append(f"{growth.objects} live objects")
    for name, grown in zip(names, growth.counts):
        if abs(grown) >= limit:
            found.append(f"{grown:+d} references to {name}")
    return found


def run_case(case, folder):
    made = case.make(folder)
    call, watched = made if isinstance(made, tuple) else (made, ())
    expect = case.expect or ()
    times = calls_for(call, expect, case.repeat) // 2
    if case.baseline:
        alone = case.baseline(folder)
        repeat_call(alone, expect, WARM_UP)
    growth = growth_of(call, watched, expect, times)
    if case.baseline:
        # The outside call alone, as many times: what it leaks is not the module's.
        base = growth_of(alone, (), expect, times)
        base.counts = [0] * len(watched) + base.counts
        growth = growth.minus(base)
    names = [f"argument {i}" for i in range(len(watched))] + ["None", "True", "False"]
    return 2 * times, leaks(growth, times, names)


def all_cases():
    """The registered scenarios (the test modules imported), the derived generator cases and the
    refusals of every native function; and the operations no scenario reaches."""
    tests = Path(__file__).parent
    if str(tests) not in sys.path:
        sys.path.insert(0, str(tests))
    for path in sorted(tests.glob("test_*.py")):
        importlib.import_module(path.stem)
    cases, operations = list(importlib.import_module("leak_cases").CASES), []
    for module_name in native_modules():
        module = importlib.import_module(module_name)
        for name, fn in native_operations(module):
            operations.append(name)
            cases.extend(refusals(name, fn))
    return cases, operations


def main(argv):
    parser = argparse.ArgumentParser(prog=Path(argv[0]).name, description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("selected", nargs="*", metavar="NAME",
                        help='run only the operations whose name ("module:Class.method") holds one of'
                             " these texts (default: every operation)")
    selected = parser.parse_args(argv[1:]).selected
    cases, operations = all_cases()
    unmatched = [text for text in selected if not any(text in case.operation for case in cases)]
    if unmatched:  # a mistyped name would pass as a clean run of nothing
        parser.exit(2, f"{parser.prog}: no operation's name holds {', '.join(map(repr, unmatched))}\n")
    with tempfile.TemporaryDirectory() as scratch:
        expanded = []
        for case in cases:
            expanded.append(case)
            if case.what == "main path":
                made = case.make(Path(tempfile.mkdtemp(dir=scratch)))
                call = made[0] if isinstance(made, tuple) else made
                expanded.extend(generator_cases(case, call()))
        failures, count, start = [], 0, time.perf_counter()
        for case in expanded:
            if selected and not any(s in case.operation for s in selected):
                continue
            count += 1
            folder = Path(tempfile.mkdtemp(dir=scratch))
            try:
                times, found = run_case(case, folder)
            except Exception as error:  # a scenario that no longer runs is a failure of its own
                found, times = [f"scenario failed: {type(error).__name__}: {error}"], 0
            if found:
                failures.append(f"{case.operation} ({case.what}, {times} calls): {', '.join(found)}")
    covered = {case.operation for case in cases if not case.what.startswith(("too many", "missing", "unexpected",
                                                                              "hostile"))}
    bare = [name for name in operations if name not in covered and (not selected or any(s in name for s in selected))]
    print(f"leak pass: {count} cases of {len(operations)} native operations in {time.perf_counter() - start:.0f} s")
    if bare:
        print(f"refusals only (no scenario registered with @leak_case) for {len(bare)}:")
        for name in bare:
            print(f"  {name}")
    for failure in failures:
        print(f"LEAK {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
