"""The capture of a run's Python logging: for the length of a run the root logger has a handler that
sends its records to the server as the run's log lines.

An engine does not import the logging module itself (nor traceback, re's users and the rest that
logging imports): a flow module that logs has imported it before its first run, and for a run
that starts without it the capture is put in place the moment something imports it, so that
records made from then on are the run's as ever."""
from __future__ import annotations

import sys

INFO = 20  # logging.INFO

_handler_class = None


def handler_class(logging):
    """The handler class, made once the logging module is there."""
    global _handler_class
    if _handler_class is None:
        from . import runtime

        class RunLogHandler(logging.Handler):
            """Sends the log records made while a run executes to the server as the run's log lines."""

            def emit(self, record) -> None:
                ctx = runtime._current
                if ctx is None:
                    return
                try:
                    message = record.getMessage()
                    if record.exc_info:
                        message += "\n" + logging.Formatter().formatException(record.exc_info)
                    runtime._log(ctx, record.levelno, record.name, message, record.created)
                except Exception:
                    self.handleError(record)

        _handler_class = RunLogHandler
    return _handler_class


class RunLogCapture:
    """The root logger's handler for one run: `start` at the run's start, `stop` at its end."""

    def __init__(self):
        self._handler = None
        self._old_level = 0
        self._hook = None

    def start(self) -> None:
        logging = sys.modules.get("logging")
        if logging is not None:
            self._install(logging)
        else:
            self._hook = _WhenLoggingLoads(self)
            sys.meta_path.insert(0, self._hook)

    def stop(self) -> None:
        self._drop_hook()
        if self._handler is not None:
            root = sys.modules["logging"].getLogger()
            root.removeHandler(self._handler)
            root.setLevel(self._old_level)
            self._handler = None

    def _install(self, logging) -> None:
        root = logging.getLogger()
        self._handler = handler_class(logging)()
        self._old_level = root.level
        root.addHandler(self._handler)
        if root.level > logging.INFO or root.level == logging.NOTSET:
            root.setLevel(logging.INFO)

    def _drop_hook(self) -> None:
        hook, self._hook = self._hook, None
        if hook is not None:
            try:
                sys.meta_path.remove(hook)
            except ValueError:
                pass

    def _loaded(self, hook, module) -> None:
        """The logging module has just run, imported during the run that `hook` watches for."""
        if hook is self._hook:
            self._drop_hook()
            self._install(module)


class _WhenLoggingLoads:
    """A finder on sys.meta_path that finds nothing itself: when the logging module is imported it
    has the other finders find it as ever, and has the capture installed as soon as the module
    has run (before the importer gets it)."""

    def __init__(self, capture: RunLogCapture):
        self.capture = capture

    def find_spec(self, name, path=None, target=None):
        if name != "logging":
            return None
        spec = None
        for finder in sys.meta_path:
            find = getattr(finder, "find_spec", None)
            if finder is self or find is None:
                continue
            spec = find(name, path, target)
            if spec is not None:
                break
        loader = getattr(spec, "loader", None)
        run = getattr(loader, "exec_module", None)
        if run is None or isinstance(loader, type):  # no loader object of this module's own to wrap
            return spec

        def exec_module(module):
            try:
                run(module)
            finally:
                try:
                    del loader.exec_module
                except AttributeError:
                    pass
            self.capture._loaded(self, module)

        loader.exec_module = exec_module
        return spec
