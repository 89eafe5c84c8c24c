"""What a server or worker takes for its machine: the module path its engines find the package on."""
import os

from tolvane import _host
from conftest import ROOT


def test_engines_find_the_package_whatever_their_working_directory(tmp_path):
    relative = os.path.relpath(ROOT / "python", tmp_path)
    path = _host.engine_pythonpath({"PYTHONPATH": os.pathsep.join([relative, "", "deps"])}, cwd=str(tmp_path))
    assert path.split(os.pathsep) == [str(ROOT / "python"), str(tmp_path), str(tmp_path / "deps")]
    # Without PYTHONPATH the package's own folder leads (a checkout run from its python/ folder).
    assert _host.engine_pythonpath({}, cwd=str(tmp_path)).split(os.pathsep) == [str(ROOT / "python")]
