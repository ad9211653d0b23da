"""A first import under memory pressure: with any one allocation of it failing, the import either
loads the module as an undisturbed load does or raises, and the import retried with the memory back
loads it so; nothing crashes or aborts, nothing half made by the failed attempt is used again.
One module here, from both starting points (the process's first native import, which also sweeps
the runtime's one-time work, and a later one); CI sweeps every module (nomemory_sweep.py --all)."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("_testcapi")

SWEEP = Path(__file__).with_name("nomemory_sweep.py")


@pytest.mark.parametrize("first", [True, False], ids=["first native import", "later import"])
def test_every_allocation_of_a_first_import_may_fail(first):
    done = subprocess.run([sys.executable, str(SWEEP), "velmor.cloud.services.actions.gate_put"]
                          + (["--first"] if first else []), capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"{done.stdout[-6000:]}\n{done.stderr[-3000:]}"
    swept = int(re.search(r"(\d+) allocations swept", done.stdout).group(1))
    failed_then_retried = int(re.search(r"(\d+) MemoryError", done.stdout).group(1))
    assert swept > 100 and failed_then_retried > swept // 2, done.stdout
