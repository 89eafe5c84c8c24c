"""The traceback text that runs, task runs and failed imports report."""
from __future__ import annotations

import traceback


def format_exception(exc: BaseException) -> str:
    return "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
