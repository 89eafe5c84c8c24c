"""The C++ sources include one way only: core <- rules <- store <- the server's rooms <- api <- start-up
<- py, with the engine client (src/client) on core alone and used by py alone, and Boost in the HTTP
frame's server file only. The #include lines are parsed, nothing is compiled.

The server's rooms are every file under src/server outside api/ and start-up, the files at its
root (shared state, configuration, timer queue, stream, errors, auth, guard, custom routes) and the
HTTP frame included. Start-up is startup.cpp and the server handle (server.hpp, server.cpp).

Run as a script, it prints every include against the arrows and exits 1 when there is one."""
import pathlib
import re
import sys

SRC_DIR = pathlib.Path(__file__).resolve().parents[2] / "src"

# What each layer may include, by layer name.
_INNER = ["core", "rules", "store", "rooms", "api", "startup"]
ALLOWED = {name: set(_INNER[: i + 1]) for i, name in enumerate(_INNER)}
ALLOWED["client"] = {"core", "client"}
ALLOWED["py"] = set(_INNER) | {"client", "py"}

STARTUP = {"server/startup.cpp", "server/server.hpp", "server/server.cpp"}
BOOST_HOME = "server/http/server.cpp"

_INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of(rel: str) -> str | None:
    """The layer of a source file given by its path under src/, or None outside every layer."""
    top = rel.split("/", 1)[0]
    if top in ("core", "rules", "store", "client", "py"):
        return top
    if top != "server":
        return None
    if rel in STARTUP:
        return "startup"
    if rel.startswith("server/api/"):
        return "api"
    return "rooms"


def includes(path: pathlib.Path):
    """(line number, quoted?, target) of every #include line of a file."""
    for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        m = _INCLUDE.match(line)
        if m:
            yield number, m.group(1) == '"', m.group(2)


def resolve(src: pathlib.Path, path: pathlib.Path, target: str) -> str | None:
    """The path under src/ that a quoted include names (beside the including file, else from src/),
    or None when it names no file of the tree."""
    for base in (path.parent, src):
        candidate = (base / target).resolve()
        if candidate.is_file() and candidate.is_relative_to(src.resolve()):
            return candidate.relative_to(src.resolve()).as_posix()
    return None


def offences(src: pathlib.Path) -> list[str]:
    """Every include against the arrows, as "src/<file>:<line> -> <target> (<why>)"."""
    out = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".inc") or not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        here = layer_of(rel)
        where = f"src/{rel}"
        if here is None:
            out.append(f"{where}:1 -> (none) (a file outside every layer)")
            continue
        for number, quoted, target in includes(path):
            if target.startswith("boost/"):
                if rel != BOOST_HOME:
                    out.append(f"{where}:{number} -> {target} (Boost outside src/{BOOST_HOME})")
                continue
            if not quoted:
                continue
            named = resolve(src, path, target)
            there = layer_of(named) if named else None
            if there is not None and there not in ALLOWED[here]:
                out.append(f"{where}:{number} -> {target} ({here} may not include {there})")
    return out


def test_finder_names_each_include_against_the_arrows(tmp_path):
    files = {
        "core/a.hpp": '#include "store/s.hpp"\n#include <string>\n',        # inward only
        "rules/r.cpp": '#include "core/a.hpp"\n',
        "store/s.hpp": '#include "rules/r.hpp"\n',
        "rules/r.hpp": "",
        "client/c.cpp": '#include "server/state.hpp"\n#include "core/a.hpp"\n',  # client: core only
        "server/state.hpp": '// #include "server/api/x.hpp" is only a comment\n',
        "server/rules/run.cpp": '#include "core/a.hpp"\n\n  #  include "server/server.hpp"\n',
        "server/custom.cpp": '#include "server/api/x.hpp"\n#include <boost/asio.hpp>\n',
        "server/api/x.hpp": '#include "server/state.hpp"\n#include "client/c.hpp"\n',
        "client/c.hpp": "",
        "server/server.hpp": '#include "server/api/x.hpp"\n',
        "server/http/server.cpp": '#include <boost/beast.hpp>\n#include "server/state.hpp"\n',
        "server/http/router.hpp": '#include "missing/nowhere.hpp"\n',
        "py/m.cpp": '#include "server/server.hpp"\n#include "client/c.hpp"\n',
    }
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    assert offences(tmp_path) == [
        "src/client/c.cpp:1 -> server/state.hpp (client may not include rooms)",
        "src/core/a.hpp:1 -> store/s.hpp (core may not include store)",
        "src/server/api/x.hpp:2 -> client/c.hpp (api may not include client)",
        "src/server/custom.cpp:1 -> server/api/x.hpp (rooms may not include api)",
        "src/server/custom.cpp:2 -> boost/asio.hpp (Boost outside src/server/http/server.cpp)",
        "src/server/rules/run.cpp:3 -> server/server.hpp (rooms may not include startup)",
    ]


def test_sources_include_along_the_arrows():
    found = offences(SRC_DIR)
    assert not found, "includes against the arrows:\n" + "\n".join(found)


if __name__ == "__main__":
    found = offences(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else SRC_DIR)
    for line in found:
        print(line)
    sys.exit(1 if found else 0)
