"""Finding and importing the flow modules of a served directory: the same discovery for
``serve``, ``check`` and the remote worker."""
from __future__ import annotations

import importlib
import os
import sys

from ._tracebacks import ImportFailure
from .flows import REGISTRY

SKIP_DIRS = {"__pycache__", "node_modules", "venv", ".venv", "build", "dist"}


def module_names(served_dir: str) -> list[str]:
    """The flow modules of a directory: its top-level .py files and packages, in name order.
    Names starting with "_" or "test" and files that are not identifiers are skipped."""
    names = []
    for entry in sorted(os.listdir(served_dir)):
        path = os.path.join(served_dir, entry)
        if entry.startswith(("_", ".", "test")) or entry in SKIP_DIRS:
            continue
        if entry.endswith(".py") and os.path.isfile(path):
            name = entry[:-3]
        elif os.path.isdir(path) and os.path.isfile(os.path.join(path, "__init__.py")):
            name = entry
        else:
            continue
        if name.isidentifier():
            names.append(name)
    return names


def import_flows(served_dir: str) -> tuple[dict, dict]:
    """Imports the directory's flow modules. Returns ({module: [Flow]}, {module: ImportFailure})."""
    if served_dir not in sys.path:
        sys.path.insert(0, served_dir)
    found, failed = {}, {}
    for name in module_names(served_dir):
        try:
            importlib.import_module(name)
        except BaseException as exc:  # a module that calls sys.exit must not end the server
            if isinstance(exc, KeyboardInterrupt):
                raise
            failed[name] = ImportFailure.of(exc)
            continue
        flows = list(REGISTRY.get(name, {}).values())
        if flows:
            found[name] = flows
    return found, failed


def _file_of(module: str) -> str:
    return getattr(sys.modules.get(module), "__file__", None) or module


def duplicate_flows(found: dict, default_project: str) -> list[dict]:
    """The flow names that more than one module of the directory declares in one project (only
    one of them could be registered): [{"project", "flow", "modules", "files"}], in module order."""
    declared: dict[tuple[str, str], list[str]] = {}
    for module, flows in found.items():
        for f in flows:
            declared.setdefault((f.project or default_project, f.name), []).append(module)
    return [{"project": project, "flow": name, "modules": modules, "files": [_file_of(m) for m in modules]}
            for (project, name), modules in declared.items() if len(modules) > 1]
