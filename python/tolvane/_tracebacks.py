"""The traceback text that runs, task runs and failed imports report. The traceback module (with
linecache, tokenize and textwrap behind it) is imported when a failure is formatted, not at an
engine's start."""
from __future__ import annotations

import os

from ._records import Record


def format_exception(exc: BaseException) -> str:
    import traceback
    return "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))


def error_line(exc: BaseException) -> str:
    """The exception in one line: "ModuleNotFoundError: No module named 'x'", or for a syntax
    error "SyntaxError: invalid syntax (etl.py, line 3)"."""
    text = str(exc)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


class ImportFailure(Record):
    """Why a flow module could not be imported: the error in one line, and its traceback from the
    module's own frames (the import machinery's and the importer's are left out)."""

    _fields = ("error", "traceback")

    def __init__(self, error: str, traceback: str):
        self.error = error
        self.traceback = traceback

    @classmethod
    def of(cls, exc: BaseException) -> "ImportFailure":
        return cls(error_line(exc), import_traceback(exc))


_IMPORTLIB_INIT = os.path.join("importlib", "__init__.py")


def _machinery(frame) -> bool:
    name = frame.filename
    return name.startswith("<frozen importlib.") or name.endswith(_IMPORTLIB_INIT)


def import_traceback(exc: BaseException) -> str:
    """The traceback of an exception raised while a module was imported, without the frames of
    the import machinery and of the code that asked for the import: what is left starts in the
    module itself (a syntax error has no frame: its file and line are in the error's own text)."""
    import traceback
    top = traceback.TracebackException(type(exc), exc, exc.__traceback__)
    frames = list(top.stack)
    first = next((i for i, f in enumerate(frames) if _machinery(f)), None)
    if first is not None:
        frames = frames[first:]
    seen = set()
    pending = [(top, frames)]
    while pending:
        te, stack = pending.pop()
        if id(te) in seen:
            continue
        seen.add(id(te))
        te.stack = traceback.StackSummary.from_list([f for f in stack if not _machinery(f)])
        for chained in (te.__cause__, te.__context__):
            if chained is not None:
                pending.append((chained, list(chained.stack)))
    return "".join(top.format())
