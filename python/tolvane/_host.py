"""What this process offers the engines it starts: the CPUs it may use, and a module path on
which they find this package whatever their working directory."""
from __future__ import annotations

import math
import os


# ---------------------------------------------------------------- CPUs

def _read(path: str) -> str | None:
    try:
        with open(path, encoding="ascii") as f:
            return f.read().strip()
    except (OSError, ValueError):
        return None


def _ancestors(base: str, path: str):
    """`base` joined with `path` and with each of its parents, up to `base` itself."""
    parts = [p for p in path.split("/") if p and p != ".."]
    for n in range(len(parts), -1, -1):
        yield os.path.join(base, *parts[:n])


def _ratio(quota: str | None, period: str | None) -> float | None:
    try:
        q, p = int(quota), int(period)
    except (TypeError, ValueError):
        return None  # "max", "-1" below, or nothing to read
    return q / p if q > 0 and p > 0 else None


def _v2_quota(root: str, path: str) -> list[float]:
    out = []
    for d in _ancestors(root, path):
        text = _read(os.path.join(d, "cpu.max"))
        fields = text.split() if text else []
        if len(fields) == 2 and (cpus := _ratio(*fields)) is not None:
            out.append(cpus)
    return out


def _v1_quota(root: str, controllers: str, path: str) -> list[float]:
    out = []
    for mount in dict.fromkeys((os.path.join(root, controllers), os.path.join(root, "cpu"))):
        for d in _ancestors(mount, path):
            cpus = _ratio(_read(os.path.join(d, "cpu.cfs_quota_us")), _read(os.path.join(d, "cpu.cfs_period_us")))
            if cpus is not None:
                out.append(cpus)
    return out


def cgroup_cpu_quota(proc_cgroup: str = "/proc/self/cgroup", root: str = "/sys/fs/cgroup") -> float | None:
    """The CPU time this process's cgroups allow it, in CPUs (cgroup v2 `cpu.max`, v1
    `cpu.cfs_quota_us` over `cpu.cfs_period_us`; the tightest along the cgroup's path), or None
    where no quota is set or none can be read."""
    text = _read(proc_cgroup)
    limits: list[float] = []
    for line in (text or "").splitlines():
        fields = line.split(":", 2)
        if len(fields) != 3:
            continue
        _, controllers, path = fields
        if controllers == "":
            limits += _v2_quota(root, path)
        elif "cpu" in controllers.split(","):
            limits += _v1_quota(root, controllers, path)
    return min(limits) if limits else None


def usable_cpus(proc_cgroup: str = "/proc/self/cgroup", cgroup_root: str = "/sys/fs/cgroup") -> int:
    """How many CPUs this process may keep busy: the CPUs of its affinity mask, fewer where a
    cgroup quota allows less CPU time (a quota of 1.5 CPUs counts as 2); at least 1."""
    try:
        count = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        count = os.cpu_count() or 1
    quota = cgroup_cpu_quota(proc_cgroup, cgroup_root)
    if quota is not None:
        count = min(count, math.ceil(quota))
    return max(count, 1)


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
