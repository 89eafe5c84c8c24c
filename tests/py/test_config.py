"""The serve command's configuration: flags over TOLVANE_* variables over tolvane.toml over defaults."""
import json

import pytest

from tolvane import _core
from tolvane.config import ConfigError, load_settings, serve_config

TOML = '''
[server]
host = "127.0.0.1"
port = 4300
max_engines = 3
base_path = "/orch"

[ui]
title = "Nightly"

[resources]
db = 2
gpu = 0.5

[defaults]
retain_days = 9
crash_retries = 1

[other]
kept = true
'''


def test_sources_and_precedence(tmp_path):
    (tmp_path / "tolvane.toml").write_text(TOML)
    path = str(tmp_path / "tolvane.toml")
    s = load_settings(str(tmp_path), {"port": 0}, environ={"TOLVANE_HOST": "127.0.0.2", "TOLVANE_PORT": "9"})
    cfg = json.loads(serve_config(s, str(tmp_path / "home"), [4, 5]))
    assert cfg["host"] == "127.0.0.2" and cfg["port"] == 0  # env over toml, flag over env
    assert cfg["max_engines"] == 3 and cfg["base_path"] == "/orch" and cfg["title"] == "Nightly"
    assert cfg["resources"] == {"db": 2.0, "gpu": 0.5}
    assert cfg["retain_days"] == 9 and cfg["crash_retries_default"] == 1
    assert cfg["live_flows"] == [4, 5] and cfg["served_dir"] == str(tmp_path)
    src = cfg["sources"]
    assert src["server.port"] == {"source": "flag", "name": "--port"}
    assert src["server.host"] == {"source": "env", "name": "TOLVANE_HOST"}
    assert src["server.max_engines"] == {"source": "toml", "name": path}
    assert src["resources.gpu"]["source"] == "toml" and src["defaults.crash_retries"]["source"] == "toml"


def test_config_starts_a_server(tmp_path):
    s = load_settings(str(tmp_path), {"port": 0}, environ={})
    assert s.sources["server.max_engines"] == {"source": "default"}
    store = _core.Store.open(str(tmp_path / "home"))
    srv = _core.Server.start(store, serve_config(s, store.home, []))
    try:
        assert srv.port > 0
    finally:
        srv.stop()


@pytest.mark.parametrize("text", [
    "[server]\nport = 'high'\n",
    "[server]\nmax_engines = true\n",
    "[resources]\ndb = 'two'\n",
    "[defaults]\nretain_days = 1.5\n",
    "[server\n",
    "[email]\nhost = 'smtp.example.test'\nfrom = 'a@example.test'\ntls = 'ssl'\n",
])
def test_bad_toml_refused(tmp_path, text):
    (tmp_path / "tolvane.toml").write_text(text)
    with pytest.raises(ConfigError):
        load_settings(str(tmp_path), {}, environ={})


def test_email_tls_in_any_letter_case(tmp_path):
    (tmp_path / "tolvane.toml").write_text("[email]\nhost = 'smtp.example.test'\nfrom = 'a@example.test'\ntls = 'STARTTLS'\n")
    assert load_settings(str(tmp_path), {}, environ={}).values["email"]["tls"] == "STARTTLS"


def test_server_bounds_and_defaults_come_from_tolvane_toml(tmp_path):
    """The keys of the server's table reach the configuration from tolvane.toml, the bounds on slow
    clients among them, and a server started with it holds a silent client no longer than its bound."""
    import socket
    (tmp_path / "tolvane.toml").write_text(
        "[server]\nport = 0\nhead_timeout_secs = 1\nkeepalive_timeout_secs = 2\nbody_timeout_secs = 3\n"
        "bulk_complete_timeout_secs = 4\n[defaults]\ncatchup = 'all'\n")
    path = str(tmp_path / "tolvane.toml")
    s = load_settings(str(tmp_path), {}, environ={})
    cfg = json.loads(serve_config(s, str(tmp_path / "home"), []))
    assert [cfg[k] for k in ("head_timeout_secs", "keepalive_timeout_secs", "body_timeout_secs",
                             "bulk_complete_timeout_secs", "catchup_default")] == [1, 2, 3, 4, "all"]
    assert cfg["sources"]["server.head_timeout_secs"] == {"source": "toml", "name": path}
    assert cfg["sources"]["defaults.catchup"] == {"source": "toml", "name": path}
    store = _core.Store.open(str(tmp_path / "home"))
    srv = _core.Server.start(store, serve_config(s, store.home, []))
    try:
        with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as conn:
            # The head of a request that never comes: closed after about a second, not the default 30.
            assert conn.recv(1) == b""
    finally:
        srv.stop()
