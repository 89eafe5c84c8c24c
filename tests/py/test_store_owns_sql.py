"""SQL lives in the store: no file under src/server holds SQL text or steps statements itself.

The server's C++ sources are read as text, not compiled. A string literal (adjacent literals joined,
raw strings included) that holds an SQL statement or an SQL clause fails the test, and so does
code that uses the SQLite wrapper's statement API (Statement, SqlBuilder, prepare or cached with
statement text, step, bind by index, column reads) or the store's column lists and row mappings.
Passing a store Connection on to the store's own *_on reads and commands stays allowed: that is
how a room composes store calls in one transaction.

Run as a script, it prints every offending file:line."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SERVER_DIR = ROOT / "src" / "server"

sys.path.insert(0, str(ROOT / "tests"))
from cpp_source import split_source  # noqa: E402  (the tests' one reader of C++ text)


def line_of(text: str, offset: int) -> int:
    return text.count("\n", 0, offset) + 1


# ---------------------------------------------------------------- what counts as SQL

_NAME = r"[A-Za-z_][A-Za-z0-9_]*"
# Statement starts, as the first words of a literal. Keywords are matched in capitals, as every
# statement of the store writes them, so prose ("select a flow", "from the list") is left alone;
# a keyword alone (an HTTP method name such as "DELETE") is not a statement.
STATEMENT_STARTS = [
    rf"SELECT\s+(DISTINCT\s+)?(\*|\d+\b|COUNT\s*\(|MAX\s*\(|MIN\s*\(|SUM\s*\(|COALESCE\s*\(|{_NAME}\s*(,|\.|\bFROM\b|\bAS\b|$))",
    rf"INSERT\s+(OR\s+(REPLACE|IGNORE|ABORT|FAIL|ROLLBACK)\s+)?INTO\s+{_NAME}",
    rf"REPLACE\s+INTO\s+{_NAME}",
    rf"UPDATE\s+(OR\s+\w+\s+)?{_NAME}\s+SET\b",
    rf"DELETE\s+FROM\s+{_NAME}",
    rf"WITH\s+(RECURSIVE\s+)?{_NAME}\s*(\([^)]*\))?\s*AS\s*(NOT\s+MATERIALIZED\s+|MATERIALIZED\s+)?\(",
    rf"PRAGMA\s+({_NAME}\.)?{_NAME}",
    r"CREATE\s+((TEMP|TEMPORARY|UNIQUE|VIRTUAL)\s+)?(TABLE|INDEX|VIEW|TRIGGER)\b",
    r"(DROP|ALTER)\s+(TABLE|INDEX|VIEW|TRIGGER)\b",
    r"BEGIN(\s+(DEFERRED|IMMEDIATE|EXCLUSIVE))?(\s+TRANSACTION)?\s*;?\s*$",
    r"(COMMIT(\s+TRANSACTION)?|END\s+TRANSACTION)\s*;?\s*$",
    rf"ROLLBACK(\s+TRANSACTION)?(\s+TO(\s+SAVEPOINT)?\s+{_NAME})?\s*;?\s*$",
    rf"(SAVEPOINT|RELEASE(\s+SAVEPOINT)?)\s+{_NAME}\s*;?\s*$",
    r"VACUUM(\s+INTO\b|\s*;?\s*$)",
    r"ANALYZE\s*;?\s*$",
    rf"ATTACH\s+(DATABASE\s+)?",
]
# Clauses a literal may hold anywhere: the pieces a statement is built from.
CLAUSES = [
    rf"\bSELECT\b.*\bFROM\s+{_NAME}",
    rf"\bFROM\s+{_NAME}(\s+(AS\s+)?{_NAME})?\s*(\bWHERE\b|\bJOIN\b|\bORDER\b|\bGROUP\b|\bLIMIT\b|,|\)|;|$)",
    rf"\bWHERE\s+(NOT\s+)?(EXISTS|CAST|COALESCE|json_\w+)\s*\(",
    rf"\bWHERE\s+(NOT\s+)?\(?{_NAME}(\.{_NAME})?\s*(=|==|!=|<>|<=|>=|<|>|\bIS\b|\bIN\b|\bLIKE\b|\bGLOB\b|\bBETWEEN\b|\bNOT\b)",
    rf"\b((LEFT|INNER|CROSS)(\s+OUTER)?\s+)?JOIN\s+{_NAME}(\s+(AS\s+)?{_NAME})?\s+(ON|USING)\b",
    rf"\b(ORDER|GROUP)\s+BY\s+{_NAME}",
    rf"\bINSERT\s+(OR\s+\w+\s+)?INTO\b",
    rf"\bON\s+CONFLICT\b",
    rf"\bjson_(each|extract|valid)\s*\(",
    r"(=|\bIN|\bLIKE|\bLIMIT|\bAND|\bOR)\s*\?\d",
]
# A lone keyword with a space beside it ("SELECT ", " FROM "): a piece of a statement put together
# from parts. Without the space ("SELECT") it may be a word of some other vocabulary.
_PIECE = re.compile(r"(\s+(SELECT|FROM|WHERE|ORDER\s+BY|GROUP\s+BY|LIMIT|OFFSET|VALUES|HAVING|UNION(\s+ALL)?|"
                    r"((LEFT|INNER|CROSS)\s+)?JOIN)\s*|\s*(SELECT|FROM|WHERE|ORDER\s+BY|GROUP\s+BY|LIMIT|OFFSET|VALUES|"
                    r"HAVING|UNION(\s+ALL)?|((LEFT|INNER|CROSS)\s+)?JOIN)\s+)")
_STATEMENT = re.compile(r"\s*(" + "|".join(f"(?:{p})" for p in STATEMENT_STARTS) + ")")
_CLAUSE = re.compile("|".join(f"(?:{p})" for p in CLAUSES))

# The SQLite wrapper's statement API, looked for in code (comments and literals blanked).
WRAPPER_API = [
    (r"\b(tolvane_store::)?Statement\b", "a prepared statement"),
    (r"\b(tolvane_store::)?(sqlite::)?(SqlBuilder|SqlText)\b", "statement text built outside the store"),
    (r"\btolvane_store::sqlite::", "the SQLite wrapper"),
    (r"(\.|->)(prepare|cached|prepare_text|cached_text)\s*\(\s*(u8|u|U|L)?R?\"", "a statement prepared from text"),
    (r"(\.|->)(prepare|cached|prepare_text|cached_text)\s*\(\s*(SQL_\w*|sql)\s*\)", "a statement prepared from text"),
    (r"(\.|->)exec\s*\(\s*(u8|u|U|L)?R?\"", "SQL run from text"),
    (r"(\.|->)step\s*\(\s*\)", "a statement stepped"),
    (r"(\.|->)bind\s*\(\s*\d", "a value bound by index"),
    (r"(\.|->)bind_(all|all_from|null|text|int64|double|blob)\s*\(", "values bound to a statement"),
    (r"(\.|->)column_(int64|int|double|text|blob|bytes|is_null|type|count|name|opt_\w+)\s*\(", "a column read"),
    (r"\brow::(\w+_COLUMNS|\w+_FROM|\w+_from_row)\b", "a column list or row mapping of the store"),
    (r"\bsqlite3_\w+\s*\(", "the SQLite library"),
]
_WRAPPER = [(re.compile(p), what) for p, what in WRAPPER_API]


def sql_in_literal(text: str) -> bool:
    """Whether a literal's text is (part of) an SQL statement."""
    spaced = text.replace("\\n", " ").replace("\\t", " ")
    flat = " ".join(spaced.split())
    return bool(_STATEMENT.match(flat) or _CLAUSE.search(flat) or _PIECE.fullmatch(spaced))


def findings(path: pathlib.Path, root: pathlib.Path = ROOT) -> list[str]:
    """Every place in one source file that holds SQL text or uses the statement API, as
    "path:line: what" with the path taken from `root`."""
    text = path.read_text(encoding="utf-8")
    code, literals = split_source(text)
    rel = path.relative_to(root)
    out = []
    for line, lit, _ in literals:
        if sql_in_literal(lit):
            shown = " ".join(lit.split())
            out.append(f"{rel}:{line}: SQL text: \"{shown[:100]}\"")
    for regex, what in _WRAPPER:
        for m in regex.finditer(code):
            line = line_of(code, m.start())
            out.append(f"{rel}:{line}: {what}: {text.splitlines()[line - 1].strip()[:100]}")
    return sorted(set(out), key=lambda f: (f.split(":")[0], int(f.split(":")[1])))


def server_sources() -> list[pathlib.Path]:
    return sorted(p for p in SERVER_DIR.rglob("*") if p.suffix in (".cpp", ".hpp") and p.is_file())


def scan() -> dict[str, list[str]]:
    """{path under src/server: its findings} for every file with any."""
    out = {}
    for path in server_sources():
        found = findings(path)
        if found:
            out[path.relative_to(SERVER_DIR).as_posix()] = found
    return out


# ---------------------------------------------------------------- the tests


def test_no_sql_under_src_server():
    found = scan()
    offending = [f for fs in found.values() for f in fs]
    assert not offending, "SQL belongs in src/store (a named read or command beside its row mapping):\n" + \
        "\n".join(offending)


SQL_CASES = [
    # (literal text as written in the source, holds SQL)
    ("SELECT COUNT(*) FROM variable WHERE secret = 1", True),
    ("SELECT total_run_time FROM run WHERE flow_id = ?1 AND total_run_time IS NOT NULL ", True),
    ("SELECT 1", True),
    ("select id from run where id = ?1", True),  # a bound value's place, whatever the case
    ("INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)", True),
    ("UPDATE run SET state_type = ?2 WHERE id = ?1", True),
    ("DELETE FROM event WHERE timestamp < ?1", True),
    ("WITH RECURSIVE chain(id) AS (SELECT ?1)", True),
    ("PRAGMA journal_mode", True),
    ("BEGIN IMMEDIATE", True),
    ("COMMIT", True),
    ("ROLLBACK TO sp", True),
    ("SAVEPOINT sp", True),
    ("VACUUM INTO ?1", True),
    ("CREATE TABLE t (id INTEGER)", True),
    (" WHERE r.flow_id = ?1", True),
    (" FROM run r JOIN flow f ON f.id = r.flow_id", True),
    (" ORDER BY id DESC LIMIT ?2", True),
    ("kind IN (SELECT value FROM json_each(?3))", True),
    ("'open' ORDER BY deadline", True),
    ("SELECT ", True),
    (" FROM ", True),
    (" ORDER BY ", True),
    ("WHERE CAST(kv.value AS INTEGER) < ?1", True),
    # Text that is not SQL.
    ("DELETE", False),
    ("GET", False),
    ("UPDATE", False),
    ("SELECT", False),
    ("FROM", False),
    ("BEGIN", True),
    ("could not read the run from the store", False),
    ("select a flow from the list, then press Delete", False),
    ("the schedule's runs, ordered by time where given", False),
    ("DELETE /api/runs/{id}", False),
    ("update a variable: where the name is taken, 409", False),
    ("tolvane: rule \\\"x\\\" skipped clock tick(s) since ", False),
    ("Content-Type: text/plain\\r\\n", False),
    ("%Y-%m-%dT%H:%M:%S", False),
    ("run.checkpoints:", False),
]


def test_sql_detection_table():
    wrong = [(text, want) for text, want in SQL_CASES if sql_in_literal(text) != want]
    assert not wrong, wrong


def test_literals_and_code_are_read_as_the_compiler_reads_them(tmp_path):
    source = (
        '// SELECT id FROM run WHERE id = 1 in a comment\n'
        'const char* a = "SELECT id "\n'
        '    /* between */ "FROM run";\n'
        'auto b = R"sql(DELETE FROM kv\n WHERE key = ?1)sql";\n'
        'int big = 1\'000\'000; char q = \'"\';\n'
        'auto c = "DELETE";  auto d = "from the store";\n'
        'auto r = conn.prepare(sql); auto s = st->step(); auto v = st->column_int64(0);\n'
        'acc.bind(endpoint, ec); hooks.prepare(config, addr);  // not statements\n'
        '/* st->step() in a comment */ auto e = "st->step()";\n'
        'auto f = "tab\\t\\x41" R"(\\d\\n)";\n'
    )
    code, literals = split_source(source)
    assert [(lit.line, lit.text) for lit in literals] == [
        (2, "SELECT id FROM run"), (4, "DELETE FROM kv\n WHERE key = ?1"), (7, "DELETE"), (7, "from the store"),
        (10, "st->step()"), (11, "tab\\t\\x41\\d\\n")]
    # The values, as the fuzz seeds take them: a plain literal's escapes decoded, a raw one's not.
    assert literals[-1].value == b"tab\tA\\d\\n"
    assert code.count("\n") == source.count("\n")
    path = tmp_path / "probe.cpp"
    path.write_text(source, encoding="utf-8")
    found = findings(path, tmp_path)
    assert sorted({int(f.split(":")[1]) for f in found}) == [2, 4, 8], found


if __name__ == "__main__":
    found = scan()
    for fs in found.values():
        for f in fs:
            print(f)
    sys.exit(1 if found else 0)
