"""Shared fixtures of the Python tests."""
import importlib.util
import pathlib
import shutil
import subprocess
import sysconfig

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CORE_LIB = ROOT / "build" / "libtolvane_core.a"


@pytest.fixture(scope="module")
def build_probe(tmp_path_factory):
    """Compiles a probe module from the module's helper layer (src/py/py.cpp), the given sources
    (relative to the checkout) and, with `core=True`, the core library of the CMake build in
    ./build; imports and returns it. Skips when there is no compiler or no such library."""

    def build(name, sources, core=False):
        cxx = shutil.which("g++") or shutil.which("c++")
        if cxx is None:
            pytest.skip("needs a C++ compiler")
        if core and not CORE_LIB.exists():
            pytest.skip("needs the core library of ./build (run `make build`)")
        out = tmp_path_factory.mktemp("probe") / f"{name}.abi3.so"
        cmd = [cxx, "-std=c++2b", "-O0", "-shared", "-fPIC", "-DPy_LIMITED_API=0x030B0000",
               "-I", str(ROOT / "src"), "-I", sysconfig.get_paths()["include"],
               str(ROOT / "src/py/py.cpp"), *(str(ROOT / s) for s in sources)]
        if core:
            cmd.append(str(CORE_LIB))
        subprocess.run(cmd + ["-o", str(out)], check=True)
        spec = importlib.util.spec_from_file_location(name, out)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        return mod

    return build
