"""Runs every benchmark and prints one table: the native modules against their plain-Python twins
(benchmarks/twins) and the same twins compiled with Cython, in calls, import time, clean build
time and built size.

Every case runs on the three sides in interleaved rounds (a busy machine skews the ratios less);
the table gives each side's minimum and median per operation and the ratios other / native of the
minima. A benchmark is a file benchmarks/bench_*.py with a function `cases(side)`; see
bench_scanner.py. The native modules are built from this checkout, clean, on two cores, and the
twins compiled with Cython on two cores, both timed; --reuse-build keeps the last native build, and
the last Cython build if the twins are unchanged, and times neither. What the script is doing goes
to stderr, the table to stdout.
"""

import argparse
import hashlib
import importlib
import importlib.util
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
WORK = ROOT / "build" / "bench"
NATIVE_BUILD, NATIVE_STAGE = WORK / "native-build", WORK / "native"
TWINS_PY, TWINS_CY = WORK / "python", WORK / "cython"
UNGUARDED = "history_ledger_unguarded"  # the store's twin without its stored-name guard
TWO_CORES = ["taskset", "-c", "0,1"] if shutil.which("taskset") else []
RATIOS = """\
py/n and cy/n, the last two columns: the minimum time of the plain-Python twin (py) or of the
Cython-compiled twin (cy) divided by the native module's (n), per operation and for the import of
all modules. Above 1 the native module is faster, below 1 slower."""


def progress(text):
    """What the script is doing, on stderr: the table alone goes to stdout."""
    print(f"bench: {text}", file=sys.stderr, flush=True)


class Side:
    """One implementation: `name` is "native", "python" or "cython"; module(short) gives the module
    of that short name (velmor's own for the native side, the twin otherwise)."""

    def __init__(self, name, modules):
        self.name, self._modules = name, modules

    def module(self, short):
        return importlib.import_module(self._modules[short])


# ------------------------------------------------------------------ building

def run(command, **kwargs):
    subprocess.run(command, check=True, **kwargs)


def build_native(reuse):
    """Clean build of every module on two cores, installed into NATIVE_STAGE; the seconds taken."""
    if reuse and NATIVE_STAGE.exists():
        progress(f"reusing the native build in {NATIVE_STAGE.relative_to(ROOT)} as it is")
        return None
    # cmake and ninja as the build scripts find them: installed with pip when the PATH lacks them.
    os.environ["PATH"] = subprocess.run(
        ["bash", "-c", '. "$1" && need_build_tools "$2" && printf %s "$PATH"', "bash",
         str(ROOT / "scripts" / "build_tools.sh"), sys.executable],
        check=True, stdout=subprocess.PIPE, text=True).stdout
    progress("building the native modules clean on two cores (timed)")
    shutil.rmtree(NATIVE_BUILD, ignore_errors=True)
    shutil.rmtree(NATIVE_STAGE, ignore_errors=True)
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="2")
    configure = ["cmake", "-S", str(ROOT), "-B", str(NATIVE_BUILD), "-DCMAKE_BUILD_TYPE=Release",
                 f"-DPython_EXECUTABLE={sys.executable}", "-G", "Ninja"]
    start = time.perf_counter()
    run(TWO_CORES + configure, env=env, stdout=subprocess.DEVNULL)
    run(TWO_CORES + ["cmake", "--build", str(NATIVE_BUILD)], env=env, stdout=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    run(["cmake", "--install", str(NATIVE_BUILD), "--prefix", str(NATIVE_STAGE)], stdout=subprocess.DEVNULL)
    return seconds


def write_twins(folder):
    """The plain-Python twins as the package folder.name; their short names."""
    sys.path.insert(0, str(HERE / "twins"))
    import actions

    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    (folder / "__init__.py").write_text("")
    names = [source.stem for source in (HERE / "twins").glob("*.py") if source.stem != "actions"]
    for name in names:
        shutil.copy(HERE / "twins" / f"{name}.py", folder / f"{name}.py")
    # What the native module's guard of stored names is weighed against: the same twin without it.
    source = (folder / "history_ledger.py").read_text()
    unguarded, found = re.subn(r"\n *if \(type\(migration_name\) is not str.*?\n *raise ValueError\([^\n]*\n", "\n",
                               source, flags=re.S)
    if found != 1:
        sys.exit("benchmarks/twins/history_ledger.py: no stored-name guard found to leave out")
    (folder / f"{UNGUARDED}.py").write_text(unguarded)
    return sorted(names + [UNGUARDED] + actions.write(folder))


def ensure_cython():
    if importlib.util.find_spec("Cython") is None:
        progress("installing Cython with pip")
        run([sys.executable, "-m", "pip", "install", "cython"], stdout=sys.stderr)  # the table alone on stdout


def twins_key(folder):
    """What a Cython build of the twins written into folder depends on: their content, Cython's
    version and the interpreter's."""
    import Cython

    digest = hashlib.sha256(f"{Cython.__version__}\n{sys.version}\n".encode())
    for path in sorted(folder.glob("*.py")):
        digest.update(f"{path.name}\n{path.stat().st_size}\n".encode() + path.read_bytes())
    return digest.hexdigest()


def build_cython(names, reuse):
    """The twins (as written into TWINS_PY) compiled by Cython on two cores; the seconds taken,
    None for the last build reused."""
    ensure_cython()
    package = TWINS_CY / "twin_cy"
    key, key_file = twins_key(TWINS_PY / "twin_py"), TWINS_CY / "twins.sha256"
    if (reuse and key_file.exists() and key_file.read_text() == key
            and all(any(package.glob(f"{name}.*.so")) for name in names)):
        progress(f"reusing the Cython build in {TWINS_CY.relative_to(ROOT)} (the twins are unchanged)")
        return None
    progress(f"compiling the {len(names)} twins with Cython on two cores (timed)")
    key_file.unlink(missing_ok=True)
    write_twins(package)
    sources = [str(package / f"{name}.py") for name in names]
    env = dict(os.environ, CFLAGS="-g0")  # no debug info, as the native build
    start = time.perf_counter()
    done = subprocess.run(TWO_CORES + [sys.executable, "-m", "Cython.Build.Cythonize", "-3", "-i", "-q", "-j2", *sources],
                          cwd=TWINS_CY, env=env, capture_output=True, text=True)
    if done.returncode:
        sys.exit(f"cython build failed:\n{done.stdout}{done.stderr}")
    seconds = time.perf_counter() - start
    for source in sources:
        Path(source).unlink()
        Path(source).with_suffix(".c").unlink()
    key_file.write_text(key)
    return seconds


def native_modules():
    """Dotted name -> shared object of every built native module."""
    found = {}
    for path in sorted((NATIVE_STAGE / "velmor").rglob("*.cpython-*.so")):
        relative = path.relative_to(NATIVE_STAGE).with_name(path.name.split(".")[0])
        found[".".join(relative.parts)] = path
    return found


def stripped_size(paths):
    total = 0
    scratch = WORK / "stripped.so"
    for path in paths:
        shutil.copy(path, scratch)
        run(["strip", "--strip-unneeded", str(scratch)])
        total += scratch.stat().st_size
    scratch.unlink()
    return total


# ------------------------------------------------------------------ timing

def outside_modules():
    """What every side imports before its own modules: pydantic, black and every stand-in module
    (the native side's package and subpackages among them)."""
    names = []
    for path in sorted((ROOT / "framework").rglob("*.py")):
        parts = path.relative_to(ROOT / "framework").with_suffix("").parts
        names.append(".".join(parts[:-1] if parts[-1] == "__init__" else parts))
    return ["pydantic", "black"] + names


def import_times(modules, packages, rounds):
    """Per side, the totals (ms) of the modules' own lines of -X importtime, one per round, each
    side's modules imported in a fresh process after the outside packages and the side's own
    package (packages[side]): what is left is the modules' own loading."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(map(str, [NATIVE_STAGE, TWINS_PY, TWINS_CY])))
    run([sys.executable, "-m", "compileall", "-q", str(TWINS_PY), str(ROOT / "framework")], stdout=subprocess.DEVNULL)
    first = {side: outside_modules() + packages[side] for side in modules}
    for side, names in modules.items():  # warms the file cache
        run([sys.executable, "-c", "; ".join(f"import {n}" for n in first[side] + names)], env=env)
    totals = {side: [] for side in modules}
    for _ in range(rounds):
        for side, names in modules.items():
            done = subprocess.run([sys.executable, "-X", "importtime", "-c",
                                   "; ".join(f"import {n}" for n in first[side] + names)],
                                  env=env, capture_output=True, text=True, check=True)
            wanted, total = set(names), 0
            for line in done.stderr.splitlines():
                match = re.match(r"import time:\s+(\d+) \|\s+\d+ \|\s*(\S+)", line)
                if match and match[2] in wanted:
                    total += int(match[1])
            totals[side].append(total / 1000)
    return totals


def calibrate(fn, budget=0.01):
    n = 1
    while True:
        start = time.perf_counter()
        fn(n)
        elapsed = time.perf_counter() - start
        if elapsed >= budget / 4 or n >= 1 << 24:
            return max(1, int(n * budget / max(elapsed, 1e-9)))
        n *= 4


def time_case(runners, rounds):
    """Per side, the seconds per operation of each round, the sides interleaved."""
    n = calibrate(runners["native"])
    for fn in runners.values():
        fn(n)  # warm up
    per_op = {side: [] for side in runners}
    for _ in range(rounds):
        for side, fn in runners.items():
            start = time.perf_counter()
            fn(n)
            per_op[side].append((time.perf_counter() - start) / n)
    return per_op


# ------------------------------------------------------------------ table

SIDES = ("native", "python", "cython")


def unit(seconds):
    for scale, name in ((1e-6, "ns"), (1e-3, "µs"), (1, "ms")):
        if seconds < scale * 10:
            return f"{seconds / scale * 1e3:8.1f} {name}" if name != "ms" else f"{seconds * 1e3:8.2f} ms"
    return f"{seconds:8.2f} s "


def row(label, values, fmt, lower_is_better=True):
    mins = {side: min(v) for side, v in values.items()}
    meds = {side: statistics.median(v) for side, v in values.items()}
    cells = "".join(f" {fmt(mins[s])} {fmt(meds[s])} |" for s in SIDES)
    ratios = "".join(f" {mins[s] / mins['native']:6.2f}" for s in SIDES[1:])
    print(f"{label:<46}|{cells}{ratios}")
    return {s: mins[s] / mins["native"] for s in SIDES[1:]}


def header(title):
    print(f"\n{title:<46}|" + "".join(f" {s + ' min':>11} {'median':>11} |" for s in SIDES) + "  py/n   cy/n")


def rounds(text):
    """A count of rounds: a whole number above 0 (a minimum needs one at least)."""
    try:
        count = int(text)
    except ValueError:
        count = 0
    if count < 1:
        raise argparse.ArgumentTypeError(f"not a whole number above 0: {text!r}")
    return count


def main():
    parser = argparse.ArgumentParser(description=__doc__, epilog=RATIOS,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=rounds, default=15, metavar="N",
                        help="interleaved rounds of every case, and of the import timing (default: %(default)s)")
    parser.add_argument("--reuse-build", action="store_true",
                        help="keep the last native build as it is, and the last Cython build if the twins are"
                             " unchanged; neither is timed (default: both built clean and timed)")
    parser.add_argument("--only", default="", metavar="TEXT",
                        help="run only the cases whose label contains this text (default: every case)")
    args = parser.parse_args()

    build_seconds = build_native(args.reuse_build)
    native = native_modules()
    short = {name.rsplit(".", 1)[1]: name for name in native}
    sys.path[:0] = [str(NATIVE_STAGE)]
    # The native side's cases first: a --only that no label holds is refused before the twins' build.
    benches = []
    for bench in sorted(HERE.glob("bench_*.py")):
        found = importlib.util.spec_from_file_location(bench.stem, bench)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        # The native side runs its own store where the others run the twin without the guard.
        benches.append((module, dict(module.cases(Side("native", {**short, UNGUARDED: short["history_ledger"]})))))
    if not any(args.only in label for _, native_cases in benches for label in native_cases):
        parser.error(f"no case's label contains {args.only!r}")

    progress("writing the plain-Python twins")
    twins = write_twins(TWINS_PY / "twin_py")
    cython_seconds = build_cython(twins, args.reuse_build)
    # On the path only now that they exist: a folder missing when the native cases were imported
    # would stay cached as holding nothing.
    sys.path[1:1] = [str(TWINS_PY), str(TWINS_CY)]
    importlib.invalidate_caches()
    missing = sorted(set(short) - set(twins))
    sides = {
        "python": Side("python", {name: f"twin_py.{name}" for name in twins}),
        "cython": Side("cython", {name: f"twin_cy.{name}" for name in twins}),
    }
    ratios = {}
    progress(f"timing the cases, {args.rounds} interleaved rounds each")
    header("case (per operation)")
    for module, native_cases in benches:
        cases = {"native": native_cases, **{side: dict(module.cases(sides[side])) for side in sides}}
        for label in native_cases:
            if args.only in label:
                ratios[label] = row(label, time_case({s: cases[s][label] for s in SIDES}, args.rounds), unit)

    compared = sorted(set(short) & set(twins))
    progress(f"timing the import of {len(compared)} modules, {args.rounds} rounds")
    header(f"import of {len(compared)} modules (ms), after the outside packages")
    imports = import_times({"native": [short[n] for n in compared],
                            "python": [f"twin_py.{n}" for n in compared],
                            "cython": [f"twin_cy.{n}" for n in compared]},
                           {"native": [], "python": ["twin_py"], "cython": ["twin_cy"]}, args.rounds)
    import_ratios = row("own lines of -X importtime", imports, lambda ms: f"{ms:8.2f} ms")

    progress("measuring the built size")
    cython_files = sorted(path for path in (TWINS_CY / "twin_cy").glob("*.so") if not path.name.startswith(UNGUARDED))
    native_files = sorted((NATIVE_STAGE / "velmor").rglob("*.so"))  # the shared runtime included
    native_size, cython_size = stripped_size(native_files), stripped_size(cython_files)
    python_size = sum((TWINS_PY / "twin_py" / f"{n}.py").stat().st_size for n in twins if n != UNGUARDED)
    print(f"\n{'built size, stripped':<46}| native {native_size / 1e6:.2f} MB ({len(native)} modules), "
          f"cython {cython_size / 1e6:.2f} MB ({len(cython_files)}), python source {python_size / 1e6:.2f} MB")
    build, cython_build = ("not timed (--reuse-build)" if seconds is None else f"{seconds:.1f} s"
                           for seconds in (build_seconds, cython_seconds))
    print(f"{'clean build, 2 cores':<46}| native {build}, cython {cython_build}")
    if missing:
        print(f"native modules without a twin (not compared): {', '.join(missing)}")

    print("\ntargets:")
    checks = [("no case below 0.95 against either", all(min(r.values()) >= 0.95 for r in ratios.values()))]
    for label, py, cy in (("has_initial_migration", 3, 1.5), ("last_migration_number", 2, 1.2)):
        for case, r in ratios.items():
            if label in case:
                checks.append((f"{case}: >= {py}x python, >= {cy}x cython", r["python"] >= py and r["cython"] >= cy))
    for case, r in ratios.items():
        if case.startswith("action"):
            py, cy = (1.6, 1.25) if "C-level" in case else (1.05, 1.05)
            checks.append((f"{case}: >= {py}x python, >= {cy}x cython", r["python"] >= py and r["cython"] >= cy))
    # The import is held to 0.80 of .pyc's speed, not to .pyc's own: loading the shared objects
    # costs the dynamic loader more than the modules' own execution saves against .pyc.
    checks.append(("import at least 0.80 of .pyc's speed (py/n >= 0.80)", import_ratios["python"] >= 0.80))
    checks.append(("import no slower than cython's (cy/n >= 1)", import_ratios["cython"] >= 1))
    if build_seconds is not None:
        checks.append(("clean build <= 60 s on 2 cores", build_seconds <= 60))
    checks.append(("built modules <= 2 MB", native_size <= 2e6))
    for text, met in checks:
        print(f"  {'met    ' if met else 'NOT MET'}  {text}")


if __name__ == "__main__":
    main()
