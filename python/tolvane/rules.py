"""Code rules: the callable that the server runs for rule actions of the kind "call".

The action names a function as "module:function" (or "module.function"). Rules can be written
through the API, so only public functions defined in one of the served flow modules can be
called; any other name is refused. The function receives the event and the run (None when the
event has none) as plain Python values and its JSON-serialisable result is handed back."""
from __future__ import annotations

import json
import sys
from typing import Callable, Iterable


class RuleTargetError(LookupError):
    pass


def resolve(callable_text: str, modules: set[str]) -> Callable:
    module, sep, name = callable_text.partition(":")
    if not sep:
        module, _, name = callable_text.rpartition(".")
    if module not in modules:
        raise RuleTargetError(f"{callable_text!r} is not a function of a served flow module")
    mod = sys.modules.get(module)
    fn = getattr(mod, name, None) if name.isidentifier() and not name.startswith("_") else None
    if fn is None or not callable(fn) or getattr(fn, "__module__", None) != module:
        raise RuleTargetError(f"{callable_text!r} names no public function of module {module}")
    return fn


def make_rule_dispatcher(modules: Iterable[str]) -> Callable[[str, str, str], str]:
    served = set(modules)

    def dispatch(callable_text: str, event_json: str, run_json: str) -> str:
        fn = resolve(callable_text, served)
        result = fn(json.loads(event_json), json.loads(run_json))
        return json.dumps(result)

    return dispatch
