"""The server configuration of ``tolvane serve``: command-line flags, then the TOLVANE_*
environment variables, then the ``[server]``, ``[defaults]``, ``[ui]``, ``[resources]`` (and
``[email]``) tables of ``<dir>/tolvane.toml``, then the defaults. The keys and their types are the
server's own table of its settings keys (``_settings.KEYS``). Each value remembers where it came
from; the result is the JSON text that ``_core.Server.start`` reads."""
from __future__ import annotations

import json
import os
import platform
import sys
import tomllib
from dataclasses import dataclass, field

from . import __version__
from ._settings import KEYS

TOML_NAME = "tolvane.toml"

# (table, key) -> (configuration field, type) of each key tolvane.toml sets; ("resources", "*")
# stands for every pool of [resources].
TOML_KEYS = {(table, key): (target, kind) for table, key, target, kind, _ in KEYS}
# environment variable -> (table, key)
ENV_KEYS = {var: (table, key) for table, key, _, _, var in KEYS if var}
# The tables read key by key into the configuration ([email] is one record of its own).
TABLES = ("server", "defaults", "ui", "resources")


class ConfigError(ValueError):
    pass


def _truthy(text: str) -> bool:
    return text.strip().lower() in ("1", "true", "yes", "on")


def _typed(where: str, value, kind: str):
    if kind == "number":
        if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
            raise ConfigError(f"{where}: expected a non-negative number")
        return float(value)
    if kind == "integer":
        if isinstance(value, str):
            try:
                return int(value.strip())
            except ValueError:
                raise ConfigError(f"{where}: expected an integer, not {value!r}") from None
        if isinstance(value, bool) or not isinstance(value, int):
            raise ConfigError(f"{where}: expected an integer")
        return value
    if kind == "boolean":
        if isinstance(value, str):
            return _truthy(value)
        if not isinstance(value, bool):
            raise ConfigError(f"{where}: expected true or false")
        return value
    if kind == "list":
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
    for table in TABLES:
        read_table(s, doc, path, table)
    for var, (table, key) in ENV_KEYS.items():
        if environ.get(var):
            field_, kind = TOML_KEYS[(table, key)]
            s.set(field_, _typed(var, environ[var], kind), f"{table}.{key}", "env", var)
    for key, value in flags.items():
        s.set(key, value, f"server.{key}", "flag", "--" + key.replace("_", "-"))
    if "max_engines" not in s.values:
        if default_max_engines is not None:
            s.values["max_engines"] = default_max_engines
        s.sources["server.max_engines"] = {"source": "default"}
    read_email(s, doc, path)
    return s


def read_table(s: Settings, doc: dict, path: str, table: str) -> None:
    """The keys of one table of tolvane.toml that set the configuration (others are left alone)."""
    section = doc.get(table, {})
    if not isinstance(section, dict):
        raise ConfigError(f"{path}: [{table}] must be a table")
    for key, value in section.items():
        row = TOML_KEYS.get((table, key)) or TOML_KEYS.get((table, "*"))
        if row is None:
            continue
        field_, kind = row
        typed = _typed(f"{path}: {table}.{key}", value, kind)
        if (table, key) == ("ui", "title") and not typed.strip():
            continue  # a blank title leaves the default
        if (table, key) in TOML_KEYS:
            s.set(field_, typed, f"{table}.{key}", "toml", path)
        else:  # one entry of a map, such as a resource pool
            s.values.setdefault(field_, {})[key] = typed
            s.sources[f"{table}.{key}"] = {"source": "toml", "name": path}


def read_email(s: Settings, doc: dict, path: str) -> None:
    email = doc.get("email")
    if not isinstance(email, dict):
        return
    cfg = {}
    for key, value in email.items():
        if ("email", key) in TOML_KEYS:
            field_, kind = TOML_KEYS[("email", key)]
            cfg[field_] = _typed(f"{path}: email.{key}", value, kind)
    if "host" not in cfg or "from" not in cfg:
        raise ConfigError(f"{path}: [email] needs host and from")
    if "tls" in cfg and cfg["tls"].lower() not in ("starttls", "tls", "plain"):
        raise ConfigError(
            f'{path}: email.tls must be "starttls", "tls" or "plain" (in any letter case), not {cfg["tls"]!r}'
        )
    s.values["email"] = cfg
    for key in email:
        if ("email", key) in TOML_KEYS:
            s.sources[f"email.{key}"] = {"source": "toml", "name": path}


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
    cfg.update(settings.values)
    cfg["sources"] = settings.sources
    if custom_routes:
        cfg["custom_routes"] = custom_routes
    return json.dumps(cfg)
