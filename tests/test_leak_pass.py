"""The leak pass itself: it finds every native operation and tells a leak from a cache."""

import subprocess
import sys
from pathlib import Path

import pytest

from leak_cases import Case, native_modules, native_operations, run_case

import velmor.migration.script_scanner as scanner_module


def test_finds_every_module_and_its_methods_properties_and_wrapped_functions():
    modules = native_modules()
    assert "velmor.migration.script_scanner" in modules
    assert "velmor.cloud.services.actions.gate_put" in modules
    names = [name for name, _ in native_operations(scanner_module)]
    assert names == [f"velmor.migration.script_scanner:ScriptScanner.{method}" for method in (
        "__init__", "has_initial_migration", "last_migration_number", "__iter__", "_load_migration_files")]


def test_names_what_grows_with_every_call_and_forgives_what_fills_once(tmp_path):
    kept, held, cache = [], object(), {}

    def leaking(folder):
        return lambda: kept.append([held]), (held,)

    def caching(folder):
        return lambda: cache.setdefault("value", [held]), (held,)

    times, found = run_case(Case("demo:leaking", "main path", leaking, repeat=2000), tmp_path)
    assert times == 2000
    # A list of one item per call (two blocks), in each of two rounds of 1000 calls. Blocks are
    # counted by the interpreter's own allocator only (not under PYTHONMALLOC=malloc).
    grown = {what: round(int(count), -2) for count, what in (text.split(" ", 1) for text in found)}
    expected = {"live objects": 1000, "references to argument 0": 1000}
    if sys.getallocatedblocks():
        expected["blocks"] = 2000
    assert grown == expected
    assert run_case(Case("demo:caching", "main path", caching, repeat=2000), tmp_path)[1] == []


def test_a_baseline_takes_out_what_the_outside_call_leaks_by_itself(tmp_path):
    kept = []

    def outside():
        kept.append(None)

    case = Case("demo:calls-outside", "main path", lambda folder: outside, baseline=lambda folder: outside, repeat=2000)
    assert run_case(case, tmp_path)[1] == []


@pytest.mark.parametrize("args, status, out, err", [
    (["--help"], 0, "usage: leak_cases.py [-h] [NAME ...]", ""),
    (["script_scanner", "no_such_operation"], 2, "", "leak_cases.py: no operation's name holds 'no_such_operation'\n"),
])
def test_command_line(args, status, out, err):
    """Neither an option nor a mistyped name passes as a filter that runs nothing."""
    done = subprocess.run([sys.executable, str(Path(__file__).with_name("leak_cases.py")), *args],
                          capture_output=True, text=True, timeout=120)
    # the usage's first line, or nothing at all on stdout
    assert (done.returncode, done.stdout[:len(out) or None], done.stderr) == (status, out, err)
