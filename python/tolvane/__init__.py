"""tolvane: a local-first orchestrator for Python pipelines."""
from . import _core

__version__ = _core.__version__
