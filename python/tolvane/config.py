"""The server configuration of ``tolvane serve``: command-line flags, then the TOLVANE_*
environment variables, then the ``[server]``, ``[ui]``, ``[resources]``, ``[defaults]`` (and
``[email]``) tables of ``<dir>/tolvane.toml``, then the defaults. Each value remembers where it
came from; the result is the JSON text that ``_core.Server.start`` reads."""
from __future__ import annotations

import json
import os
import platform
import sys
import tomllib
from dataclasses import dataclass, field

from . import __version__

TOML_NAME = "tolvane.toml"

# [server] keys and their types; the same names as the server configuration's fields.
SERVER_KEYS = {
    "host": str, "port": int, "python": str, "max_engines": int, "engine_max_runs": int,
    "cancel_grace_secs": int, "heartbeat_secs": int, "fast_crash_rerun": bool, "token": str,
    "socket": str, "base_path": str, "retention_interval_secs": int, "auth_cookie": str,
    "auth_scope": str, "login_url": str, "allowed_hosts": list, "allow_unauthenticated": bool,
    "mcp_read_only": bool, "metrics_public": bool, "public_url": str, "catchup": str,
}
DEFAULTS_KEYS = ("retain_days", "retain_runs_days", "retain_failed_runs_days", "keep_last_runs_per_flow",
                 "backup_every", "backup_keep", "retain_checkpoints_days", "crash_retries")
EMAIL_KEYS = {"host": str, "port": int, "tls": str, "username": str, "password": str, "from": str}

# environment variable -> (configuration key, type)
ENV_KEYS = {
    "TOLVANE_HOST": ("host", str),
    "TOLVANE_PORT": ("port", int),
    "TOLVANE_TOKEN": ("token", str),
    "TOLVANE_SOCKET": ("socket", str),
    "TOLVANE_BASE_PATH": ("base_path", str),
    "TOLVANE_AUTH_COOKIE": ("auth_cookie", str),
    "TOLVANE_AUTH_SCOPE": ("auth_scope", str),
    "TOLVANE_LOGIN_URL": ("login_url", str),
    "TOLVANE_ALLOWED_HOSTS": ("allowed_hosts", list),
    "TOLVANE_MAX_ENGINES": ("max_engines", int),
}


class ConfigError(ValueError):
    pass


def _truthy(text: str) -> bool:
    return text.strip().lower() in ("1", "true", "yes", "on")


def _typed(where: str, value, kind):
    if kind is int:
        if isinstance(value, str):
            try:
                return int(value.strip())
            except ValueError:
                raise ConfigError(f"{where}: expected an integer, not {value!r}") from None
        if isinstance(value, bool) or not isinstance(value, int):
            raise ConfigError(f"{where}: expected an integer")
        return value
    if kind is bool:
        if isinstance(value, str):
            return _truthy(value)
        if not isinstance(value, bool):
            raise ConfigError(f"{where}: expected true or false")
        return value
    if kind is list:
        if isinstance(value, str):
            return [v.strip() for v in value.split(",") if v.strip()]
        if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
            raise ConfigError(f"{where}: expected a list of strings")
        return value
    if not isinstance(value, str):
        raise ConfigError(f"{where}: expected a string")
    return value


@dataclass
class Settings:
    served_dir: str
    values: dict = field(default_factory=dict)
    sources: dict = field(default_factory=dict)

    def set(self, key: str, value, source_key: str, source: str, name: str | None = None) -> None:
        self.values[key] = value
        entry = {"source": source}
        if name is not None:
            entry["name"] = name
        self.sources[source_key] = entry


def read_toml(served_dir: str) -> tuple[dict, str]:
    path = os.path.join(served_dir, TOML_NAME)
    try:
        with open(path, "rb") as f:
            return tomllib.load(f), path
    except FileNotFoundError:
        return {}, path
    except tomllib.TOMLDecodeError as err:
        raise ConfigError(f"{path}: {err}") from None


def load_settings(served_dir: str, flags: dict | None = None, environ=None,
                  default_max_engines: int | None = None) -> Settings:
    """Merges flags, environment and tolvane.toml. ``flags`` maps server keys to values given on
    the command line (None for "not given"). ``default_max_engines`` is the engine ceiling when
    none of them sets one (the server's own default, 1, when not given)."""
    environ = os.environ if environ is None else environ
    flags = {k: v for k, v in (flags or {}).items() if v is not None}
    doc, path = read_toml(served_dir)
    s = Settings(served_dir=served_dir)

    server = doc.get("server", {})
    if not isinstance(server, dict):
        raise ConfigError(f"{path}: [server] must be a table")
    for key, value in server.items():
        if key not in SERVER_KEYS:
            continue
        s.set(key, _typed(f"{path}: server.{key}", value, SERVER_KEYS[key]), f"server.{key}", "toml", path)
    for var, (key, kind) in ENV_KEYS.items():
        if environ.get(var):
            s.set(key, _typed(var, environ[var], kind), f"server.{key}", "flag", var)
    for key, value in flags.items():
        s.set(key, value, f"server.{key}", "flag", "--" + key.replace("_", "-"))
    if "max_engines" not in s.values:
        if default_max_engines is not None:
            s.values["max_engines"] = default_max_engines
        s.sources["server.max_engines"] = {"source": "default"}

    defaults = doc.get("defaults", {})
    if not isinstance(defaults, dict):
        raise ConfigError(f"{path}: [defaults] must be a table")
    for key in DEFAULTS_KEYS:
        if key in defaults:
            target = "crash_retries_default" if key == "crash_retries" else key
            s.set(target, _typed(f"{path}: defaults.{key}", defaults[key], int), f"defaults.{key}", "toml", path)

    resources = doc.get("resources", {})
    if not isinstance(resources, dict):
        raise ConfigError(f"{path}: [resources] must be a table")
    pools = {}
    for name, amount in resources.items():
        if isinstance(amount, bool) or not isinstance(amount, (int, float)) or amount < 0:
            raise ConfigError(f"{path}: resources.{name}: expected a non-negative number")
        pools[name] = float(amount)
        s.sources[f"resources.{name}"] = {"source": "toml", "name": path}
    if pools:
        s.values["resources"] = pools

    ui = doc.get("ui", {})
    if isinstance(ui, dict) and isinstance(ui.get("title"), str) and ui["title"].strip():
        s.set("title", ui["title"], "ui.title", "toml", path)

    email = doc.get("email")
    if isinstance(email, dict):
        cfg = {k: _typed(f"{path}: email.{k}", v, EMAIL_KEYS[k]) for k, v in email.items() if k in EMAIL_KEYS}
        if "host" not in cfg or "from" not in cfg:
            raise ConfigError(f"{path}: [email] needs host and from")
        if "tls" in cfg and cfg["tls"].lower() not in ("starttls", "tls", "plain"):
            raise ConfigError(
                f'{path}: email.tls must be "starttls", "tls" or "plain" (in any letter case), not {cfg["tls"]!r}'
            )
        s.values["email"] = cfg
        for k in cfg:
            s.sources[f"email.{k}"] = {"source": "toml", "name": path}
    return s


def serve_config(settings: Settings, home: str, live_flows: list[int], custom_routes: list | None = None) -> str:
    """The JSON text of the server configuration."""
    cfg = {
        "home": home,
        "served_dir": settings.served_dir,
        "python": sys.executable or "python3",
        "version": __version__,
        "live_flows": list(live_flows),
        "python_version": platform.python_version(),
        "platform": platform.platform(),
        "open_browser": False,  # the command line serves; it does not open a browser
    }
    for key, value in settings.values.items():
        cfg["catchup_default" if key == "catchup" else key] = value
    cfg["sources"] = settings.sources
    if custom_routes:
        cfg["custom_routes"] = custom_routes
    return json.dumps(cfg)
