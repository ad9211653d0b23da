"""benchmarks/run.py refuses a count of rounds that would time nothing, before it builds anything."""

import subprocess
import sys
from pathlib import Path

import pytest

RUN = Path(__file__).resolve().parent.parent / "benchmarks" / "run.py"


@pytest.mark.parametrize("count", ["0", "-2", "three"])
def test_rounds_that_time_nothing_are_refused(count):
    done = subprocess.run([sys.executable, str(RUN), "--rounds", count], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.endswith(f"run.py: error: argument --rounds: not a whole number above 0: '{count}'\n")
