"""The examples run as a user runs them: a separate interpreter on the installed package."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def run(script, *args):
    return subprocess.run(
        [sys.executable, str(EXAMPLES / script), *map(str, args)],
        capture_output=True, text=True, timeout=120,
    )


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


def test_migration_run_refuses_a_folder_holding_files(tmp_path):
    (tmp_path / "0000_initial.py").write_text("operations = []\n")
    result = run("migration_run.py", tmp_path)
    assert result.returncode == 2 and "is not empty" in result.stderr
    assert [path.name for path in tmp_path.iterdir()] == ["0000_initial.py"]


def test_list_migrations():
    result = run("list_migrations.py")
    assert result.returncode == 0, result.stderr
    assert "0000_initial.py (initial)" in result.stdout
    assert "last migration number: 2" in result.stdout
