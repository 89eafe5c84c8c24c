// Secret values: the key file `secret.key` in the home directory (standard base64 of 32 random
// bytes, mode 0600) and the stored form "v1:" + base64(nonce(12) | ciphertext | tag(16)) under
// ChaCha20-Poly1305 (RFC 8439, no associated data). Plain functions of the home directory; no
// state is kept between calls and the key is re-read every time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "store/error.hpp"

namespace tolvane_store::secrets {

struct Missing {
  std::string path;
};
struct InvalidKey {};
struct Decrypt {};

class SecretError {
 public:
  enum class Kind : uint8_t { Missing = 0, Invalid, Decrypt, Io };
  using Payload = std::variant<Missing, InvalidKey, Decrypt, error::IoError>;

  SecretError(Payload p) : payload_(std::move(p)) {}  // NOLINT: implicit on purpose
  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  // "secret key {} is missing; ...", "secret key is invalid",
  // "ciphertext is invalid or was encrypted with a different key", or the I/O error's text.
  std::string message() const;

 private:
  Payload payload_;
};

// The 32-byte key. Its copies are wiped when they go.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  Key(Key&& o) noexcept;
  Key& operator=(Key&& o) noexcept;
  ~Key();
  std::array<unsigned char, 32>& bytes() { return bytes_; }
  const std::array<unsigned char, 32>& bytes() const { return bytes_; }

 private:
  std::array<unsigned char, 32> bytes_{};
};

std::expected<Key, SecretError> load_key(const std::filesystem::path& home);
// Creates the key on first use: written in full to a private temporary file and then published
// under the name secret.key with an exclusive link, so that two first encryptions agree on one
// key and the file is never visible half-written or with a wider mode than 0600.
std::expected<std::string, SecretError> encrypt(const std::filesystem::path& home,
                                                std::string_view plain);
std::expected<std::string, SecretError> decrypt(const std::filesystem::path& home,
                                                std::string_view stored);

// Standard base64 with "=" padding; decoding is strict (canonical padding, no stray bits, no
// characters outside the alphabet).
std::string base64_encode(std::string_view bytes);
std::expected<std::string, InvalidKey> base64_decode(std::string_view text);

}  // namespace tolvane_store::secrets
