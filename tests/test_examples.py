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


@pytest.mark.parametrize("script", ["migration_run.py", "list_migrations.py"])
@pytest.mark.parametrize("option", ["-h", "--help"])
def test_help(tmp_path, script, option):
    result = run(script, option, cwd=tmp_path)
    assert result.returncode == 0 and result.stdout.startswith(f"usage: {script} [-h]"), result.stderr
    assert tree(tmp_path) == []


@pytest.mark.parametrize("args, message", [
    (["afile"], "afile is not a folder"),
    (["afile/migrations"], "afile/migrations cannot be created: {tmp}/afile is not a folder"),
    (["held"], "held is not empty; give a new or empty folder"),
    (["new", "extra"], "migration_run.py: unrecognized arguments: extra (see --help)"),
    (["--folder", "new"], "migration_run.py: unrecognized arguments: --folder (see --help)"),
])
def test_migration_run_refuses_a_wrong_argument(tmp_path, args, message):
    (tmp_path / "afile").write_text("")
    (tmp_path / "held").mkdir()
    (tmp_path / "held" / "0000_initial.py").write_text("operations = []\n")
    before = tree(tmp_path)
    assert_refused(run("migration_run.py", *args, cwd=tmp_path), message.format(tmp=tmp_path))
    assert tree(tmp_path) == before


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes in a folder whatever its permission bits")
@pytest.mark.parametrize("name, message", [
    (".", "locked cannot be written: Permission denied"),
    ("new/migrations", "locked/new/migrations cannot be created: Permission denied in {tmp}/locked"),
])
def test_migration_run_refuses_a_folder_it_may_not_write(tmp_path, name, message):
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o555)
    try:
        assert_refused(run("migration_run.py", locked / name), message.format(tmp=tmp_path))
        assert tree(locked) == []
    finally:
        locked.chmod(0o755)


def test_migration_run_ends_quietly_on_a_closed_pipe():
    with subprocess.Popen([sys.executable, str(EXAMPLES / "migration_run.py")], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True) as process:
        first = process.stdout.readline()
        process.stdout.close()
        assert process.stderr.read() == "" and process.wait(timeout=120) == 141
    temporary = re.search(r"migrations go to (\S+) ", first)
    assert temporary and not Path(temporary[1]).exists()


def test_list_migrations():
    result = run("list_migrations.py")
    assert result.returncode == 0, result.stderr
    assert "0000_initial.py (initial)" in result.stdout
    assert "last migration number: 2" in result.stdout


@pytest.mark.parametrize("args, message", [
    (["missing"], "list_migrations.py: missing does not exist"),
    (["afile"], "list_migrations.py: afile is not a folder"),
    ([".", "module", "extra"], "list_migrations.py: unrecognized arguments: extra (see --help)"),
])
def test_list_migrations_refuses_a_wrong_argument(tmp_path, args, message):
    (tmp_path / "afile").write_text("")
    assert_refused(run("list_migrations.py", *args, cwd=tmp_path), message)


@pytest.mark.parametrize("stray", ["__init__.py", "abc.py", "0002-b.py"])
def test_list_migrations_names_the_folder_a_stray_file_stops(tmp_path, stray):
    for name in ("0000_initial.py", stray):
        (tmp_path / name).write_text("operations = []\n")
    assert_refused(run("list_migrations.py", tmp_path),
                   f"list_migrations.py: cannot list {tmp_path}: the name of a .py file there does not start"
                   " with a migration number (invalid literal for int() with base 10: ", status=1)
