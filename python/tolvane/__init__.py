"""tolvane: a local-first orchestrator for Python pipelines."""
from . import _core

__version__ = _core.__version__

from .flows import continuous, cron, flow, interval, rrule, task  # noqa: E402
from .runtime import artifact, emit_event, get_logger  # noqa: E402
from .waits import receive, sleep, wait_for_event, wait_for_input, wait_for_target  # noqa: E402
from . import variables  # noqa: E402

__all__ = ["flow", "task", "cron", "interval", "rrule", "continuous", "artifact", "emit_event",
           "get_logger", "wait_for_input", "receive", "wait_for_event", "sleep", "wait_for_target", "variables",
           "__version__"]
