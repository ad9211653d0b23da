"""The examples run as a user runs them: a separate interpreter on the installed package."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def run(script, *args, cwd=None):
    return subprocess.run(
        [sys.executable, str(EXAMPLES / script), *map(str, args)],
        capture_output=True, text=True, timeout=120, cwd=cwd,
    )


def tree(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*"))


def assert_refused(result, message, status=2):
    """Refused in one line on stderr, before anything is reported as done."""
    assert (result.returncode, result.stdout) == (status, "")
    assert result.stderr.count("\n") == 1 and message in result.stderr, result.stderr


@pytest.mark.parametrize("given_folder", [False, True])
def test_migration_run(tmp_path, given_folder):
    folder = tmp_path / "migrations"
    result = run("migration_run.py", *([folder] if given_folder else []))
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "loaded Book: title, author (-> Author), rating" in out
    assert "wrote 0000_initial.py: create Author, create Book" in out
    assert "wrote 0001_book_rating_in_stock.py: update Book" in out
    assert len(re.findall(r"applied 0000_initial\.py at", out)) == 1
    assert len(re.findall(r"applied 0001_book_rating_in_stock\.py at", out)) == 1
    # the second pass over the folder applies nothing; applying 0001 skips 0000
    assert out.count("skipped 0000_initial.py (applied)") == 2 and "nothing applied" in out
    assert "the store lists as applied: 0000_initial.py, 0001_book_rating_in_stock.py" in out

    carried = re.search(r"carried 3 of 3 books from Book class version (\w+) to (\w+)", out)
    assert carried and carried[1] != carried[2]
    old, new = carried.groups()
    assert f"before: dune (class version {old}): title='Dune', rating=5, author -> Frank Herbert" in out
    assert f"after:  dune (class version {new}): title='Dune', rating=5.0, in_stock=True, author -> Frank Herbert" in out
    # both registries hold both Book versions, the latest last
    assert f"Book: class versions [{old}, {new}], latest {new}; replayed registry [{old}, {new}]" in out
    assert re.search(r"Author: class versions \[(\w+)\], latest \1; replayed registry \[\1\]", out)

    written = sorted(path.name for path in folder.iterdir()) if given_folder else []
    assert written == (["0000_initial.py", "0001_book_rating_in_stock.py"] if given_folder else [])
    temporary = re.search(r"migrations go to (\S+) \(a temporary folder, removed at the end\)", out)
    assert bool(temporary) != given_folder
    if temporary:
        assert not Path(temporary[1]).exists()
        assert out.endswith(f"The temporary folder {Path(temporary[1]).parent} is removed,"
                            " with the migrations written there.\n")


@pytest.mark.parametrize("script", ["migration_run.py", "list_migrations.py", "framework_tour.py"])
@pytest.mark.parametrize("option", ["-h", "--help"])
def test_help(tmp_path, script, option):
    result = run(script, option, cwd=tmp_path)
    assert result.returncode == 0 and result.stdout.startswith(f"usage: {script} [-h]"), result.stderr
    assert tree(tmp_path) == []


STRAYS = ["__init__.py", "abc.py", "0002-b.py"]
TOO_LONG = "a" * 300  # longer than any file name the system takes


@pytest.mark.parametrize("script, args, message, status", [
    ("migration_run.py", ["afile"], "afile is not a folder", 2),
    ("migration_run.py", ["afile/migrations"], "afile/migrations cannot be created: {tmp}/afile is not a folder", 2),
    ("migration_run.py", ["held"], "held is not empty; give a new or empty folder", 2),
    ("migration_run.py", ["new", "extra"], "migration_run.py: unrecognized arguments: extra (see --help)", 2),
    ("migration_run.py", ["--folder", "new"], "migration_run.py: unrecognized arguments: --folder (see --help)", 2),
    ("list_migrations.py", ["missing"], "list_migrations.py: missing does not exist", 2),
    ("list_migrations.py", ["afile"], "list_migrations.py: afile is not a folder", 2),
    pytest.param("list_migrations.py", [TOO_LONG], f"list_migrations.py: cannot list {TOO_LONG}: File name too long",
                 2, id="list_migrations.py-too-long"),
    ("list_migrations.py", [".", "module", "extra"], "list_migrations.py: unrecognized arguments: extra (see --help)", 2),
    *(("list_migrations.py", [f"with {stray}"],
       f"list_migrations.py: cannot list with {stray}: the name of {stray} does not start with a migration number"
       " (invalid literal for int() with base 10: ", 1) for stray in STRAYS),
    ("framework_tour.py", ["extra"], "framework_tour.py: unrecognized arguments: extra (see --help)", 2),
    ("framework_tour.py", ["--verbose"], "framework_tour.py: unrecognized arguments: --verbose (see --help)", 2),
])
def test_a_wrong_argument_is_refused_in_one_line(tmp_path, script, args, message, status):
    (tmp_path / "afile").write_text("")
    (tmp_path / "held").mkdir()
    (tmp_path / "held" / "0000_initial.py").write_text("operations = []\n")
    for stray in STRAYS:
        (tmp_path / f"with {stray}").mkdir()
        for name in ("0000_initial.py", stray):
            (tmp_path / f"with {stray}" / name).write_text("operations = []\n")
    before = tree(tmp_path)
    assert_refused(run(script, *args, cwd=tmp_path), message.format(tmp=tmp_path), status)
    assert tree(tmp_path) == before


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads and writes in a folder whatever its permission bits")
@pytest.mark.parametrize("script, name, mode, message", [
    ("migration_run.py", ".", 0o555, "locked cannot be written: Permission denied"),
    ("migration_run.py", "new/migrations", 0o555,
     "locked/new/migrations cannot be created: Permission denied in {tmp}/locked"),
    ("list_migrations.py", ".", 0o311, "list_migrations.py: cannot list {tmp}/locked: Permission denied"),
])
def test_a_folder_it_may_not_use_is_refused_in_one_line(tmp_path, script, name, mode, message):
    locked = tmp_path / "locked"
    locked.mkdir(mode=mode)
    try:
        assert_refused(run(script, locked / name), message.format(tmp=tmp_path))
        assert tree(locked) == []
    finally:
        locked.chmod(0o755)


def long_listing(folder):
    """A migrations folder whose listing outgrows a pipe's buffer and stdout's."""
    for number in range(3000):
        (folder / f"{number:04d}_step.py").write_text("")
    return folder


def started(tmp_path, script, *args, python=(sys.executable,)):
    """The script started with its temporary folders in tmp_path/tmp, stdout a pipe."""
    (tmp_path / "tmp").mkdir()
    return subprocess.Popen([*python, str(EXAMPLES / script), *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, TMPDIR=str(tmp_path / "tmp")))


@pytest.mark.parametrize("script, long", [
    ("migration_run.py", False), ("list_migrations.py", True), ("framework_tour.py", False),
])
def test_a_reader_that_stops_early_ends_it_quietly(tmp_path, script, long):
    # The reader is gone before the first line is written, as `| head -1` is gone after it.
    with started(tmp_path, script, *([long_listing(tmp_path)] if long else [])) as process:
        process.stdout.close()
        assert process.stderr.read() == "" and process.wait(timeout=120) == 141
    assert tree(tmp_path / "tmp") == []


# Ctrl-C at a point fixed in advance, so that it always falls where meant: a real SIGINT, sent by
# the script's process to itself as the first line is written, or as the script starts loading the
# framework (before its run begins).
INTERRUPTING = """
import os, runpy, signal, sys

class Interrupting:
    def __init__(self, stream):
        self.stream = stream

    def write(self, text):
        os.kill(os.getpid(), signal.SIGINT)
        return self.stream.write(text)

    def __getattr__(self, name):
        return getattr(self.stream, name)

class InterruptingImport:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name.startswith("velmor"):
            sys.meta_path.remove(InterruptingImport)
            os.kill(os.getpid(), signal.SIGINT)

when, sys.argv = sys.argv[1], sys.argv[2:]
if when == "writing":
    sys.stdout = Interrupting(sys.stdout)
else:
    sys.meta_path.insert(0, InterruptingImport)
sys.path[0] = os.path.dirname(sys.argv[0])
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.parametrize("when", ["loading", "writing"])
@pytest.mark.parametrize("script", ["migration_run.py", "list_migrations.py", "framework_tour.py"])
def test_ctrl_c_ends_it_in_one_line(tmp_path, script, when):
    with started(tmp_path, script, python=(sys.executable, "-c", INTERRUPTING, when)) as process:
        out, err = process.communicate(timeout=120)
    assert (process.returncode, out, err) == (130, "", f"{script}: interrupted\n")
    assert tree(tmp_path / "tmp") == []  # the temporary folder of migration_run.py removed


def test_list_migrations():
    result = run("list_migrations.py")
    assert result.returncode == 0, result.stderr
    assert "0000_initial.py (initial)" in result.stdout
    assert "last migration number: 2" in result.stdout
