"""The tolvane package has no import circle: no module reaches itself through the imports of the
package's own modules, counting imports inside functions too. The modules are parsed, not imported.

Run as a script, it prints the package's import graph and any circle in it."""
import ast
import pathlib
import sys

PACKAGE_DIR = pathlib.Path(__file__).resolve().parents[2] / "python" / "tolvane"


def package_modules(package_dir: pathlib.Path) -> tuple[dict, set]:
    """The package's Python sources ({dotted name: path}) and the names of every module in it,
    extension modules and stubs included (these import nothing of the package)."""
    root = package_dir.name
    sources, names = {}, set()
    for path in sorted(package_dir.rglob("*")):
        rel = path.relative_to(package_dir)
        if "__pycache__" in rel.parts or not path.is_file():
            continue
        stem = path.name.split(".", 1)[0]
        parts = [root, *rel.parts[:-1]]
        if path.suffix == ".py":
            if stem != "__init__":
                parts.append(stem)
            sources[".".join(parts)] = path
            names.add(".".join(parts))
        elif path.suffix in (".so", ".pyd", ".pyi"):
            names.add(".".join([*parts, stem]))
    return sources, names


def _absolute(module: str, is_package: bool, level: int, name: str | None) -> str:
    base = module.split(".") if is_package else module.split(".")[:-1]
    if level > 1:
        base = base[:-(level - 1)]
    return ".".join(base + ([name] if name else []))


def _import_calls(tree: ast.AST):
    """Literal-name calls of importlib.import_module and __import__."""
    for node in ast.walk(tree):
        if not isinstance(node, ast.Call) or not node.args:
            continue
        fn = node.func
        named = (isinstance(fn, ast.Name) and fn.id in ("__import__", "import_module")) or \
                (isinstance(fn, ast.Attribute) and fn.attr == "import_module")
        arg = node.args[0]
        if named and isinstance(arg, ast.Constant) and isinstance(arg.value, str):
            yield arg.value


def import_graph(package_dir: pathlib.Path) -> dict:
    """{module: set of the package's modules it imports}, from every import statement anywhere in
    a module (top level, functions, classes, conditionals)."""
    root = package_dir.name
    sources, names = package_modules(package_dir)

    def owner(dotted: str) -> str | None:
        # The module that an import of `dotted` runs: itself, or the longest enclosing module.
        while dotted:
            if dotted in names:
                return dotted
            dotted = dotted.rpartition(".")[0]
        return None

    graph = {}
    for module, path in sources.items():
        is_package = path.name == "__init__.py"
        targets = set()
        tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                dotted = [alias.name for alias in node.names]
            elif isinstance(node, ast.ImportFrom):
                base = _absolute(module, is_package, node.level, node.module) if node.level else node.module
                # `from X import Y` imports the module X.Y where there is one, else a name of X. (X
                # itself is then only the enclosing package, which every module of it imports.)
                dotted = [f"{base}.{a.name}" if f"{base}.{a.name}" in names else base for a in node.names]
            else:
                continue
            targets.update(owner(d) for d in dotted if d == root or d.startswith(root + "."))
        targets.update(owner(d) for d in _import_calls(tree) if d == root or d.startswith(root + "."))
        targets.discard(None)
        graph[module] = targets
    return graph


def find_cycles(graph: dict) -> list[list[str]]:
    """The strongly connected components that are circles (more than one module, or a module that
    imports itself), each as a sorted list of modules."""
    index, low, on_stack, stack, cycles = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1 or v in graph.get(v, ()):
                cycles.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return sorted(cycles)


def test_finder_sees_circles_through_function_level_and_package_imports(tmp_path):
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    files = {
        "__init__.py": "from .a import thing\n",
        "a.py": "from . import __version__\n",                              # a -> pkg (a name of __init__)
        "b.py": "def f():\n    from .c import g\n",                          # b -> c, inside a function
        "c.py": "import pkg.b\n",                                            # c -> b, absolute
        "d.py": "class K:\n    def m(self):\n        from . import d\n",    # d -> d
        "e.py": "import importlib\nimportlib.import_module('pkg.f')\n",       # e -> f
        "f.py": "from . import _ext\n",                                      # f -> the extension module only
        "_ext.abi3.so": "",
        "g.py": "import os, json\nfrom .. import outside\n",                # nothing of the package
    }
    for name, text in files.items():
        (pkg / name).write_text(text)
    graph = import_graph(pkg)
    assert graph["pkg.e"] == {"pkg.f"}
    assert graph["pkg.f"] == {"pkg._ext"}
    assert graph["pkg.g"] == set()
    assert find_cycles(graph) == [["pkg", "pkg.a"], ["pkg.b", "pkg.c"], ["pkg.d"]]


def test_tolvane_package_has_no_import_circle():
    graph = import_graph(PACKAGE_DIR)
    # The parse sees the package's function-level imports (cli imports worker inside a function).
    assert "tolvane.worker" in graph["tolvane.cli"]
    assert find_cycles(graph) == []


if __name__ == "__main__":
    package = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else PACKAGE_DIR
    graph = import_graph(package)
    for module in sorted(graph):
        print(f"{module} -> {', '.join(sorted(graph[module])) or '-'}")
    cycles = find_cycles(graph)
    for cycle in cycles:
        print("circle:", " <-> ".join(cycle))
    sys.exit(1 if cycles else 0)
