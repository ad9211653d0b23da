"""The leak pass itself: it finds every native operation and tells a leak from a cache."""

import sys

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
