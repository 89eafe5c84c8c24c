"""Reading C++ sources as text, not compiled: the code with comments and string literals blanked,
and the string literals, adjacent ones joined as the compiler joins them.

The test that keeps SQL in the store reads the code and the literals as written; the fuzz seeds
take the literals' values, escapes decoded."""
import re
from typing import NamedTuple

_RAW_OPEN = re.compile(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(')
_PLAIN_OPEN = re.compile(r'(?:u8|u|U|L)?"')

ESCAPES = {'n': '\n', 't': '\t', 'r': '\r', '0': '\0', '\\': '\\', '"': '"', "'": "'", 'a': '\a',
           'b': '\b', 'f': '\f', 'v': '\v', '?': '?'}


class Literal(NamedTuple):
    line: int  # where the first of the joined literals starts
    text: str  # as written: escapes kept, only the quotes and a raw string's delimiters dropped
    value: bytes  # what the program holds: escapes of the plain literals decoded, UTF-8


def read_escape(src: str, i: int) -> tuple[bytes, int]:
    """Decodes the escape at src[i] (after the backslash); returns (bytes, next index)."""
    c = src[i]
    if c == 'x':
        j = i + 1
        while j < len(src) and src[j] in '0123456789abcdefABCDEF':
            j += 1
        return bytes([int(src[i + 1:j], 16) & 0xFF]), j
    if c in '01234567':
        j = i
        while j < len(src) and j < i + 3 and src[j] in '01234567':
            j += 1
        return bytes([int(src[i:j], 8) & 0xFF]), j
    if c in 'uU':
        n = 4 if c == 'u' else 8
        return chr(int(src[i + 1:i + 1 + n], 16)).encode('utf-8', 'surrogatepass'), i + 1 + n
    return ESCAPES.get(c, c).encode(), i + 1


def decode(body: str) -> bytes:
    """The value of a plain literal's body as written."""
    out, j, n = b'', 0, len(body)
    while j < n:
        if body[j] == '\\' and j + 1 < n:
            b, j = read_escape(body, j + 1)
            out += b
        else:
            out += body[j].encode()
            j += 1
    return out


def split_source(text: str) -> tuple[str, list[Literal]]:
    """The code with comments and literal contents blanked (newlines kept, so line numbers hold),
    and the string literals (Literal), adjacent literals joined into one."""
    code = []
    literals: list[Literal] = []
    pending: Literal | None = None
    joinable = False
    line, i, n = 1, 0, len(text)

    def blank(s: str) -> str:
        return "".join("\n" if c == "\n" else " " for c in s)

    def flush():
        nonlocal pending
        if pending is not None:
            literals.append(pending)
        pending = None

    def add_literal(at_line: int, body: str, value: bytes):
        nonlocal pending, joinable
        if pending is not None and joinable:
            pending = Literal(pending.line, pending.text + body, pending.value + value)
        else:
            flush()
            pending = Literal(at_line, body, value)
        joinable = True

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            code.append(blank(text[i:end]))
            i = end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            chunk = text[i:end]
            code.append(blank(chunk))
            line += chunk.count("\n")
            i = end
            continue
        word_start = i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")
        m = _RAW_OPEN.match(text, i) if word_start else None
        if m:
            close = ")" + m.group(1) + '"'
            end = text.find(close, m.end())
            end = n if end < 0 else end
            body = text[m.end():end]
            add_literal(line, body, body.encode())
            chunk = text[i:end + len(close)]
            code.append(blank(chunk))
            line += chunk.count("\n")
            i = end + len(close)
            continue
        m = _PLAIN_OPEN.match(text, i) if word_start or c == '"' else None
        if m:
            j = m.end()
            while j < n and text[j] != '"' and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            body = text[m.end():j]
            add_literal(line, body, decode(body))
            code.append(blank(text[i:j + 1]))
            i = j + 1
            continue
        if c == "'":
            # A digit separator (1'000'000) or a character literal.
            k = i
            while k > 0 and (text[k - 1].isalnum() or text[k - 1] in "_'"):
                k -= 1
            if k < i and text[k].isdigit():
                code.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != "'" and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            code.append(blank(text[i:j + 1]))
            i = j + 1
            joinable = False
            continue
        if c == "\n":
            line += 1
            if pending is not None and _preprocessor_line(code):
                joinable = False
        elif not c.isspace():
            joinable = False
        code.append(c)
        i += 1
    flush()
    return "".join(code), literals


def _preprocessor_line(code: list[str]) -> bool:
    last = "".join(code[-200:]).rsplit("\n", 1)[-1]
    return last.lstrip().startswith("#")


def literal_values(text: str) -> list[bytes]:
    """The values of a source's string literals, adjacent ones joined."""
    return [lit.value for lit in split_source(text)[1]]
