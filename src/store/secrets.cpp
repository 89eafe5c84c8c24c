/*
 * Turns text into encrypted strings and back with OpenSSL, under one key that is kept on disk.
 * Encryption looks for the key file and either reads it or creates and publishes a new one, then
 * seals the text and encodes the result; decryption only reads the key and undoes those steps in
 * reverse. The key file is the sole state that calls share, so concurrent first calls are settled
 * by the file system rather than by a lock. Buffers that hold the key or its text are wiped, by
 * destructors or by hand.
 */
#include "store/secrets.hpp"
#include "core/expected.hpp"
#include "core/text.hpp"
#include "store/utf8.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "store/open.hpp"

namespace tolvane_store::secrets {

namespace fs = std::filesystem;
using error::IoError;

namespace {

constexpr std::size_t NONCE = 12;
constexpr std::size_t TAG = 16;
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of ALPHABET. '=' gives -1 like any other foreign character, which is how base64_decode
// refuses padding in the wrong place.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A byte buffer that is wiped when it goes (it holds key text or plain text).
struct Wiped {
  std::string data;
  ~Wiped() {
    if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
  }
};

// Frees the context on every return path; EVP_CIPHER_CTX_free also clears the key material inside
// it.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// RAND_bytes reports failure as 0 or -1, so the result is compared with 1 and not merely tested
// for non-zero.
bool random_bytes(unsigned char* out, std::size_t n) {
  return RAND_bytes(out, static_cast<int>(n)) == 1;
}

// write may take only part of the data, so the loop resumes at `off`. A return of 0 for a
// non-empty rest becomes EIO, since retrying it could loop forever.
std::expected<void, IoError> write_all(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(IoError::from_errno(n < 0 ? errno : EIO));
    off += static_cast<std::size_t>(n);
  }
  return {};
}

// Publishes a new key, or finds the key another caller published first.
std::expected<Key, SecretError> create_key(const fs::path& home) {
  Key key;
  if (!random_bytes(key.bytes().data(), key.bytes().size())) {
    return std::unexpected(SecretError(IoError::other("no random bytes available")));
  }
  if (auto r = open::ensure_home(home); !r) return std::unexpected(SecretError(r.error()));

  // 32 bytes become 44 characters: thirty bytes give 40, and the last two give three more and one
  // "=".
  Wiped text{base64_encode(std::string_view(reinterpret_cast<const char*>(key.bytes().data()),
                                            key.bytes().size()))};
  unsigned char suffix[8];
  if (!random_bytes(suffix, sizeof suffix)) {
    return std::unexpected(SecretError(IoError::other("no random bytes available")));
  }
  std::string hex;
  for (unsigned char c : suffix) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  fs::path final_path = home / "secret.key";
  // The temporary file lies in the same directory because a hard link cannot cross file systems.
  // The process id and random suffix keep concurrent callers apart.
  fs::path tmp = home / (".secret.key." + std::to_string(::getpid()) + "." + hex);
  // O_EXCL refuses a name that already exists, and the mode is set at creation, so there is no
  // moment with wider permissions.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(SecretError(IoError::from_errno(errno)));
  auto written = write_all(fd, text.data);
  // The contents are synced before the link below, so the final name does not reach the disk ahead
  // of the key text.
  if (written && ::fsync(fd) != 0) written = std::unexpected(IoError::from_errno(errno));
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return std::unexpected(SecretError(written.error()));
  }
  // link fails with EEXIST where rename would replace the file. Replacing it would strand whatever
  // was already encrypted with the earlier key. The loser drops its own key and returns the
  // published one.
  int rc = ::link(tmp.c_str(), final_path.c_str());
  // Saved at once, because unlink may overwrite errno.
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (err == EEXIST) return load_key(home);  // another caller won: use its key
    return std::unexpected(SecretError(IoError::from_errno(err)));
  }
  // Make the new name durable too: losing the key loses every secret encrypted with it.
  int dfd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return key;
}

}  // namespace

// kind() is the variant's index cast to Kind, so the enumerators must keep the order of Payload's
// alternatives; otherwise std::get here would throw.
std::string SecretError::message() const {
  switch (kind()) {
    case Kind::Missing:
      return "secret key " + std::get<Missing>(payload_).path +
             " is missing; secrets encrypted with it are unrecoverable without the key";
    case Kind::Invalid:
      return "secret key is invalid";
    case Kind::Decrypt:
      return "ciphertext is invalid or was encrypted with a different key";
    case Kind::Io:
      return std::get<IoError>(payload_).text();
  }
  return {};
}

// Moving a std::array of bytes only copies it, so the source is wiped explicitly and is left all
// zero.
Key::Key(Key&& o) noexcept : bytes_(o.bytes_) { OPENSSL_cleanse(o.bytes_.data(), o.bytes_.size()); }
Key& Key::operator=(Key&& o) noexcept {
  bytes_ = o.bytes_;
  OPENSSL_cleanse(o.bytes_.data(), o.bytes_.size());
  return *this;
}
// A plain memset on a dying object may be optimized away; OPENSSL_cleanse is not.
Key::~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Three bytes form a 24-bit group that is cut into four 6-bit indexes. A short tail is filled with
// zero bits: "Ma" is 0x4D61, giving indexes 19, 22 and 4, so "TWE=".
std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and spoil the
  // neighbouring bits of the group.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  if (in.size() - i == 1) {
    uint32_t v = b(i) << 16;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Accepts exactly one spelling for each byte string; empty input gives an empty string. Whitespace
// is refused too, so callers must trim first.
std::expected<std::string, InvalidKey> base64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::unexpected(InvalidKey{});
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    if (last) {
      // Padding is recognized only at the end of the last group. In "ab=c" the "=" goes to sextet
      // and is refused.
      if (in[i + 3] == '=') pad = 1;
      if (pad && in[i + 2] == '=') pad = 2;
    }
    int v[4];
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = sextet(in[i + k]);
      if (v[k] < 0) return std::unexpected(InvalidKey{});
    }
    if (pad == 0) {
      uint32_t x = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
      out += static_cast<char>((x >> 16) & 0xff);
      out += static_cast<char>((x >> 8) & 0xff);
      out += static_cast<char>(x & 0xff);
    } else if (pad == 1) {
      // Three characters carry 18 bits for two bytes, so the low two must be zero: "TWE=" passes,
      // but "TWF=" (last index 5) does not.
      if (v[2] & 0x3) return std::unexpected(InvalidKey{});  // stray bits
      uint32_t x = (v[0] << 18) | (v[1] << 12) | (v[2] << 6);
      out += static_cast<char>((x >> 16) & 0xff);
      out += static_cast<char>((x >> 8) & 0xff);
    } else {
      // Two characters carry 12 bits for one byte, so the low four must be zero.
      if (v[1] & 0xf) return std::unexpected(InvalidKey{});
      uint32_t x = (v[0] << 18) | (v[1] << 12);
      out += static_cast<char>((x >> 16) & 0xff);
    }
  }
  return out;
}

std::expected<Key, SecretError> load_key(const fs::path& home) {
  fs::path path = home / "secret.key";
  Wiped content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SecretError(Missing{path.native()}));
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      OPENSSL_cleanse(buf, sizeof buf);
      return std::unexpected(SecretError(Missing{path.native()}));
    }
    if (n == 0) break;
    content.data.append(buf, static_cast<std::size_t>(n));
    // Tested after each read of at most 512 bytes, so the content never exceeds 66048 bytes.
    if (content.data.size() > 65536) break;  // far larger than any key: invalid below
  }
  ::close(fd);
  OPENSSL_cleanse(buf, sizeof buf);
  if (!valid_utf8(content.data)) return std::unexpected(SecretError(Missing{path.native()}));
  // Trimming lets a key file end in a newline, which the strict decoder would refuse.
  auto decoded = base64_decode(tolvane_core::text::trim_ascii_space(content.data));
  // The length must be checked before the fixed 32-byte copy below.
  if (!decoded || decoded->size() != 32) {
    if (decoded) OPENSSL_cleanse(decoded->data(), decoded->size());
    return std::unexpected(SecretError(InvalidKey{}));
  }
  Key key;
  std::memcpy(key.bytes().data(), decoded->data(), 32);
  // The decoded string is not a Wiped, so the key bytes in it are cleared by hand here and on the
  // wrong-length path.
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return key;
}

// `plain` must be valid UTF-8: it is not checked here, but decrypt refuses anything else.
std::expected<std::string, SecretError> encrypt(const fs::path& home, std::string_view plain) {
  struct stat st;
  fs::path path = home / "secret.key";
  // An existing but invalid key file is reported as an error, not replaced. If another caller
  // creates the file after the stat, create_key ends up with that caller's key.
  TV_LET(auto key, ::stat(path.c_str(), &st) == 0 ? load_key(home) : create_key(home));

  // One buffer holds nonce, ciphertext and tag in that order. Five bytes of text make 33 bytes,
  // hence 44 base64 characters and 47 with the prefix.
  std::string body(NONCE + plain.size() + TAG, '\0');
  auto* out = reinterpret_cast<unsigned char*>(body.data());
  // A fresh nonce for each call is essential: repeating one under the same key breaks the cipher's
  // secrecy and authentication. It also makes equal texts encrypt differently.
  if (!random_bytes(out, NONCE)) {
    return std::unexpected(SecretError(IoError::other("no random bytes available")));
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: cipher, nonce length, then key and nonce, and the tag exists only after the
  // final call. The ciphertext is as long as the text, so the offsets come from plain.size() and
  // `len` is not needed.
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, NONCE, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), out) == 1 &&
            (plain.empty() ||
             EVP_EncryptUpdate(ctx.get(), out + NONCE, &len,
                               reinterpret_cast<const unsigned char*>(plain.data()),
                               static_cast<int>(plain.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx.get(), out + NONCE + plain.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, TAG,
                                out + NONCE + plain.size()) == 1;
  if (!ok) return std::unexpected(SecretError(IoError::other("encryption failed")));
  return "v1:" + base64_encode(body);
}

std::expected<std::string, SecretError> decrypt(const fs::path& home, std::string_view stored) {
  // The key is loaded before `stored` is looked at, so a missing key is reported even when the
  // text is malformed.
  TV_LET(auto key, load_key(home));
  if (!stored.starts_with("v1:")) return std::unexpected(SecretError(Decrypt{}));
  auto body = base64_decode(stored.substr(3));
  // The 28-byte minimum keeps the subtraction below from wrapping around. Exactly 28 bytes is an
  // encrypted empty text.
  if (!body || body->size() < NONCE + TAG) return std::unexpected(SecretError(Decrypt{}));
  const auto* in = reinterpret_cast<const unsigned char*>(body->data());
  std::size_t ct_len = body->size() - NONCE - TAG;
  Wiped plain{std::string(ct_len, '\0')};
  auto* out = reinterpret_cast<unsigned char*>(plain.data.data());
  unsigned char tag[TAG];
  std::memcpy(tag, in + NONCE + ct_len, TAG);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The expected tag must be set before the final call, which compares it. Until that succeeds the
  // bytes in `plain` are unauthenticated, so they are not returned and are wiped on failure.
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, NONCE, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), in) == 1 &&
            (ct_len == 0 || EVP_DecryptUpdate(ctx.get(), out, &len, in + NONCE,
                                              static_cast<int>(ct_len)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, TAG, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + ct_len, &len) == 1;
  if (!ok || !valid_utf8(plain.data)) return std::unexpected(SecretError(Decrypt{}));
  std::string result = plain.data;
  return result;
}

}  // namespace tolvane_store::secrets
