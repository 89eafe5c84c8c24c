"""decrypt_secret: the stored form "v1:" + base64(nonce | ciphertext | tag) under the
home directory's key file."""
import base64
import os

import pytest

from tolvane import _core


def _write_key(home, key=b"k" * 32):
    home.mkdir(exist_ok=True)
    (home / "secret.key").write_text(base64.b64encode(key).decode())
    os.chmod(home / "secret.key", 0o600)
    return key


def _encrypt(key, plain, nonce=b"\x01" * 12):
    aead = pytest.importorskip("cryptography.hazmat.primitives.ciphers.aead")
    sealed = aead.ChaCha20Poly1305(key).encrypt(nonce, plain.encode(), None)
    return "v1:" + base64.b64encode(nonce + sealed).decode()


def test_round_trip(tmp_path):
    home = tmp_path / "h"
    key = _write_key(home)
    for plain in ["hunter2", "", "ünïcødé ✓"]:
        assert _core.decrypt_secret(str(home), _encrypt(key, plain)) == plain
        assert _core.decrypt_secret(home=str(home), text=_encrypt(key, plain)) == plain


def test_missing_key(tmp_path):
    home = tmp_path / "h"
    home.mkdir()
    with pytest.raises(RuntimeError) as e:
        _core.decrypt_secret(str(home), "v1:AAAA")
    assert type(e.value) is RuntimeError
    assert str(e.value) == (f"secret key {home / 'secret.key'} is missing; secrets encrypted "
                            "with it are unrecoverable without the key")
    assert not (home / "secret.key").exists()  # never created by decryption


@pytest.mark.parametrize("key_text, stored, message", [
    ("bm90IGEga2V5", "v1:AAAA", "secret key is invalid"),
    (base64.b64encode(b"k" * 32).decode(), "v1:" + base64.b64encode(b"\0" * 40).decode(),
     "ciphertext is invalid or was encrypted with a different key"),
    (base64.b64encode(b"k" * 32).decode(), "plain text",
     "ciphertext is invalid or was encrypted with a different key"),
])
def test_refusals(tmp_path, key_text, stored, message):
    home = tmp_path / "h"
    home.mkdir()
    (home / "secret.key").write_text(key_text)
    with pytest.raises(RuntimeError) as e:
        _core.decrypt_secret(str(home), stored)
    assert str(e.value) == message


def test_other_key_refused(tmp_path):
    home = tmp_path / "h"
    _write_key(home, b"a" * 32)
    stored = _encrypt(b"b" * 32, "x")
    with pytest.raises(RuntimeError, match="different key"):
        _core.decrypt_secret(str(home), stored)


def test_home_is_taken_as_given(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    _write_key(tmp_path / "h")
    with pytest.raises(RuntimeError, match="secret key ~/h/secret.key is missing"):
        _core.decrypt_secret("~/h", "v1:AAAA")


def test_argument_errors():
    with pytest.raises(TypeError, match="'home'"):
        _core.decrypt_secret(None, "x")
    with pytest.raises(TypeError, match="'text'"):
        _core.decrypt_secret("/h", b"x")
    with pytest.raises(TypeError, match="missing 1 required"):
        _core.decrypt_secret("/h")
