"""The committed Unicode tables match what their generator makes from this Python's unicodedata."""
import pathlib
import subprocess
import sys
import unicodedata

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TABLES = ROOT / "src/core/unicode_tables.cpp"


def test_tables_are_current(tmp_path):
    committed = TABLES.read_text()
    if f"Unicode {unicodedata.unidata_version};" not in committed.splitlines()[0]:
        pytest.skip("this Python has another Unicode version than the committed tables")
    out = tmp_path / "tables.cpp"
    subprocess.run([sys.executable, str(ROOT / "tools/gen-unicode-tables.py"), str(out)], check=True, cwd=ROOT)
    assert out.read_text() == committed
