"""The package build as a developer repeats it: `pip install .` again on a checkout already built."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
COMPILED = re.compile(r"^\s*\[\d+/\d+\] (?:Building CXX object|Compiling object) ", re.MULTILINE)
# The sanitizer pass runs this suite with these set; the build it starts must not inherit them.
SANITIZER_ENV = ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONPATH")


def pip_build_dir():
    """The build folder that `pip install .` left in this checkout."""
    for info_file in sorted(ROOT.glob("build/cp*/.skbuild-info.json")):
        if Path(json.loads(info_file.read_text())["source_dir"]) == ROOT:
            return info_file.parent
    return None


def cmake_version(build_dir):
    """The version of the CMake that configured build_dir last (pip may have fetched it into a
    build environment that is gone by now)."""
    cache = (build_dir / "CMakeCache.txt").read_text()
    return tuple(int(re.search(rf"^CMAKE_CACHE_{part}_VERSION:INTERNAL=(\d+)$", cache, re.MULTILINE)[1])
                 for part in ("MAJOR", "MINOR"))


def test_a_rebuild_in_a_new_isolated_environment_compiles_nothing_unchanged(tmp_path):
    """pip gives every build a new isolated environment, and scikit-build-core then clears the
    build folder's CMake cache; the objects must outlive that. Run only where this checkout was
    built with pip already (as CI does before the suite), so that it costs one quick build."""
    build_dir = pip_build_dir()
    if build_dir is None or not (build_dir / "CMakeCache.txt").exists():
        pytest.skip("no `pip install .` build folder in this checkout")
    version = cmake_version(build_dir)
    if version < (4, 2):
        pytest.skip(f"objects are kept out of CMakeFiles/ from CMake 4.2 on; this build used CMake {version}")
    env = {key: value for key, value in os.environ.items() if key not in SANITIZER_ENV}
    command = [sys.executable, "-m", "pip", "wheel", "--no-deps", "-v", "-w", str(tmp_path), str(ROOT)]
    # A first build brings sources edited since the last install up to date; only then must
    # nothing be compiled.
    for _ in range(2):
        done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=600)
        assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
        compiled = COMPILED.findall(done.stdout + done.stderr)
        if not compiled:
            break
    assert not compiled, f"{len(compiled)} objects compiled again in {build_dir}"
