"""What a server or worker takes for its machine: the CPUs it may use (affinity and cgroup quota) as
the default engine count, and the module path its engines find the package on."""
import math
import os
import shutil
import subprocess
import sys

import pytest

from tolvane import _host, cli
from tolvane import worker as worker_mod
from conftest import ROOT, child_env


@pytest.mark.parametrize("proc_cgroup, files, quota", [
    ("0::/app/job\n", {"app/job/cpu.max": "150000 100000"}, 1.5),
    # The tightest limit along the path counts; "max" is none.
    ("0::/app/job\n", {"app/cpu.max": "100000 100000", "app/job/cpu.max": "max 100000"}, 1.0),
    ("0::/\n", {"cpu.max": "max 100000"}, None),
    ("4:cpu,cpuacct:/docker/abc\n0::/\n",
     {"cpu,cpuacct/docker/abc/cpu.cfs_quota_us": "300000", "cpu,cpuacct/docker/abc/cpu.cfs_period_us": "100000"}, 3.0),
    ("4:cpu,cpuacct:/docker/abc\n", {"cpu,cpuacct/docker/abc/cpu.cfs_quota_us": "-1",
                                     "cpu,cpuacct/docker/abc/cpu.cfs_period_us": "100000"}, None),
    # A container that sees its own cgroup at the mount's root, under a path of the host's.
    ("3:cpu:/kubepods/pod1\n", {"cpu/cpu.cfs_quota_us": "200000", "cpu/cpu.cfs_period_us": "100000"}, 2.0),
    ("0::/app\n", {"app/cpu.max": "garbage"}, None),
    ("", {}, None),
], ids=["v2", "v2-parent", "v2-max", "v1", "v1-unlimited", "v1-at-root", "unreadable", "no-cgroup"])
def test_cgroup_cpu_quota(tmp_path, monkeypatch, proc_cgroup, files, quota):
    root = tmp_path / "cgroup"
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text + "\n")
    (tmp_path / "self-cgroup").write_text(proc_cgroup)
    args = (str(tmp_path / "self-cgroup"), str(root))
    assert _host.cgroup_cpu_quota(*args) == quota
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(8)))
    assert _host.usable_cpus(*args) == (8 if quota is None else math.ceil(quota))


def test_the_default_engine_count_follows_the_cpu_affinity():
    """Under one CPU of affinity (taskset -c N) serve's default is 1 engine, not the machine's count."""
    one_cpu = min(os.sched_getaffinity(0))
    p = subprocess.run([sys.executable, "-m", "tolvane", "serve", "--help"], env=child_env(), capture_output=True,
                       text=True, timeout=60, preexec_fn=lambda: os.sched_setaffinity(0, {one_cpu}))
    assert p.returncode == 0, p.stderr
    assert "process may use, 1;" in " ".join(p.stdout.split()), p.stdout


def test_the_worker_offers_the_cpus_it_may_use_by_default(tmp_path, monkeypatch):
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 1})
    monkeypatch.setattr(_host, "cgroup_cpu_quota", lambda *args: None)
    seen = {}

    class Probe(worker_mod.Worker):
        def run(self):
            seen["processors"] = self.processors
            return 0

        def shutdown(self):
            shutil.rmtree(self.home, ignore_errors=True)

    monkeypatch.setattr(worker_mod, "Worker", Probe)
    parser = cli.build_parser()
    args = parser.parse_args(["worker", "--server", "http://127.0.0.1:9", "--token", "t", str(tmp_path)])
    assert args.run(args) == 0
    assert seen == {"processors": 2}
    assert cli.default_engines() == 2


def test_engines_find_the_package_whatever_their_working_directory(tmp_path):
    relative = os.path.relpath(ROOT / "python", tmp_path)
    path = _host.engine_pythonpath({"PYTHONPATH": os.pathsep.join([relative, "", "deps"])}, cwd=str(tmp_path))
    assert path.split(os.pathsep) == [str(ROOT / "python"), str(tmp_path), str(tmp_path / "deps")]
    # Without PYTHONPATH the package's own folder leads (a checkout run from its python/ folder).
    assert _host.engine_pythonpath({}, cwd=str(tmp_path)).split(os.pathsep) == [str(ROOT / "python")]
