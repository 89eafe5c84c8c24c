"""What this process offers the engines it starts: a module path on which they find this package
whatever their working directory."""
from __future__ import annotations

import os


# ---------------------------------------------------------------- module path

def _interpreter_dirs() -> set[str]:
    """The directories the interpreter searches by itself: the standard library and site-packages."""
    import site
    import sysconfig
    dirs = {sysconfig.get_paths().get(k) for k in ("stdlib", "platstdlib", "purelib", "platlib")}
    dirs.update(site.getsitepackages())
    dirs.add(site.getusersitepackages())
    return {os.path.normpath(d) for d in dirs if d}


def package_dir() -> str:
    """The directory this package was imported from (the folder that holds tolvane/)."""
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def engine_pythonpath(environ=None, cwd: str | None = None) -> str:
    """The PYTHONPATH for engines, which may start in another working directory (a worker's start
    theirs in its flows folder): each entry of this process's PYTHONPATH made absolute against
    `cwd` (the working directory), led by the directory this package came from unless the
    interpreter searches that one by itself. Empty when there is nothing to add."""
    environ = os.environ if environ is None else environ
    cwd = os.getcwd() if cwd is None else cwd
    given = environ.get("PYTHONPATH", "")
    # An empty entry stands for the working directory, as Python reads it.
    entries = [os.path.normpath(os.path.join(cwd, e or ".")) for e in given.split(os.pathsep)] if given else []
    home = package_dir()
    if home not in entries and home not in _interpreter_dirs():
        entries.insert(0, home)
    return os.pathsep.join(dict.fromkeys(entries))
