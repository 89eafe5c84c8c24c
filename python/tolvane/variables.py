"""Variables for flow code: named JSON values the server keeps, plain or secret.

``get(name)`` answers the value, a secret's included, and ``set(name, value)`` creates or replaces
a variable. Inside a run they speak to the server through the engine's own client; outside a run
they find the server of the home directory (``TOLVANE_HOME``) through its discovery file.

A secret is read the way an engine reads it: the server decrypts it for a request that presents
its API token; a server without a token never serves a value in the clear, so on the server's own
machine the stored text is decrypted here with the home directory's key instead."""
from __future__ import annotations

import os
import threading

from . import _core
from . import runtime

__all__ = ["get", "set", "VariableError"]

_MISSING = object()
_lock = threading.Lock()
_clients: dict = {}


class VariableError(RuntimeError):
    """The server refused a variable request; ``status`` is the HTTP status."""

    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status


def _home() -> str:
    return _core.Store.resolve_home(os.environ.get("TOLVANE_HOME") or None)


def _client():
    ctx = runtime.current()
    if ctx is not None:
        return ctx.client
    from . import engine  # the discovery helpers

    home = _home()
    info = engine.find_server(home, wait=0)  # any live server of this home, at once
    if info is None:
        raise RuntimeError(f"no running server found in {home}")
    key = (info["url"], engine.server_token(info))
    with _lock:
        client = _clients.get(key)
        if client is None:
            client = _core.Client(info["url"], "variables", key[1])
            _clients[key] = client
        return client


def _error(status: int, text: str) -> VariableError:
    import json
    try:
        message = json.loads(text).get("error", text)
    except (ValueError, AttributeError):
        message = text
    return VariableError(status, f"{message} ({status})")


def _path(name: str, query: str = "") -> str:
    # Imported here: every engine imports this module at start, and few flows use variables.
    import urllib.parse
    return "/api/variables/" + urllib.parse.quote(name, safe="") + (f"?{query}" if query else "")


def get(name: str, default=_MISSING):
    """The value of variable ``name`` (a secret in the clear); ``default`` when there is none,
    else ``KeyError``."""
    import json
    client = _client()
    status, text = client.get(_path(name))
    if status == 404:
        if default is _MISSING:
            raise KeyError(name)
        return default
    if status != 200:
        raise _error(status, text)
    row = json.loads(text)
    if not row.get("secret"):
        return row["value"]
    status, text = client.get(_path(name, "decrypt=true"))
    if status == 200:
        return json.loads(text)["plain"]
    if status != 403:
        raise _error(status, text)
    # No token to prove: the key is on this machine, in the server's home directory.
    status, text = client.get(_path(name, "raw=true"))
    if status != 200:
        raise _error(status, text)
    plain = _core.decrypt_secret(_home(), json.loads(text)["raw"])
    try:
        return json.loads(plain)
    except ValueError:
        return plain


def set(name: str, value, *, tags=(), secret: bool = False) -> dict:  # noqa: A001 - the public name
    """Creates variable ``name`` or replaces it whole; returns the stored row (a secret masked)."""
    import json
    body = {"name": name, "value": value, "tags": list(tags), "secret": bool(secret), "overwrite": True}
    status, text = _client().post("/api/variables", json.dumps(body))
    if status != 201:
        raise _error(status, text)
    return json.loads(text)
