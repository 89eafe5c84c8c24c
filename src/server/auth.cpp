/*
 * Decides from a request's head whether it may pass, and supplies the API token to compare
 * against. require_token passes the request, refuses it with a ready 401, or hands back a
 * credential; in that last case the authenticator's answer goes to finish_sign_in. Both refuse
 * through reject, so the two stages answer alike. The token file is handled apart from requests: a
 * usable token is read back, otherwise a random one is written in its place.
 */
#include "server/auth.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace text = tolvane_core::text;

namespace tolvane_server::auth {

namespace {

// The order of the tests matters: the health path and public metrics stay open even with scope
// "all". With any other scope, /api/runs is covered and /index.html is not.
bool covered(const Settings& s, std::string_view path) {
  if (path == "/api/health") return false;
  if (path == "/api/metrics" && s.metrics_public) return false;
  if (s.scope == "all") return true;
  return path == "/mcp" || path.starts_with("/api/");
}

std::optional<std::string> bearer(const http::Headers& headers) {
  auto v = headers.get("authorization");
  if (!v || !text::visible_ascii(*v)) return std::nullopt;
  std::size_t space = v->find(' ');
  // The first space must follow the six letters of the scheme, whose case is ignored: "BEARER
  // abc" gives abc. A scheme with only a space after it gives an empty string, not nullopt, and so
  // counts as presented.
  if (space != 6 || !text::iequals(v->substr(0, 6), "bearer")) return std::nullopt;
  return std::string(tolvane_core::trim_white_space(v->substr(7)));
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Decision require_token(const Settings& s, const http::Request& req) {
  Decision d;
  if (!s.token && !s.authenticator) return d;

  auto bearer_cred = bearer(req.headers);
  // Kept apart from bearer_cred, because the value of the token cookie must not reach the
  // authenticator as a credential.
  std::optional<std::string> presented = bearer_cred;
  if (!presented) presented = cookie_value(req.headers, kTokenCookie);

  // A request that shows the token passes everywhere and is marked as having proved it.
  if (s.token && presented && constant_time_equals(*s.token, *presented)) {
    d.token_presented = true;
    return d;
  }
  // Tested after the token, so that a trusted request that shows the token is still marked.
  if (req.trusted) return d;
  if (!covered(s, req.path)) return d;

  d.kind = Decision::Kind::Reject;
  if (!s.authenticator) {
    d.response = reject(s, req.headers, presented.has_value());
    return d;
  }
  std::optional<std::string> credential = bearer_cred;
  if (!credential && s.cookie) credential = cookie_value(req.headers, *s.cookie);
  if (!credential || credential->empty()) {
    d.response = reject(s, req.headers, false);
    return d;
  }
  d.kind = Decision::Kind::Authenticate;
  d.credential = std::move(*credential);
  return d;
}

// An answer of nullopt means the request goes on, now carrying the user; a refusal leaves the
// request unchanged.
std::optional<http::Response> finish_sign_in(const Settings& s, http::Request& req,
                                             const std::optional<std::string>& user) {
  if (!user || user->empty()) return reject(s, req.headers, true);
  req.user = *user;
  return std::nullopt;
}

http::Response reject(const Settings& s, const http::Headers& headers, bool presented) {
  if (s.scope == "all") {
    // With scope "all" pages are refused too, so a client that accepts text/html gets a readable
    // page. The others fall through to the JSON answer.
    auto accept = headers.get("accept");
    if (accept && !accept->empty() && text::visible_ascii(*accept) &&
        accept->find("text/html") != std::string_view::npos) {
      std::string link;
      if (s.login_url)
        link = "<p><a href=\"" + html_escape(*s.login_url) + "\">Sign in</a></p>";
      std::string body =
          "<!doctype html><html><head><meta charset=\"utf-8\"><title>Not signed in</title></head>"
          "<body><h1>Not signed in</h1><p>Sign in with your identity provider, then reload this "
          "page.</p>" +
          link + "</body></html>";
      http::Response r;
      r.status = 401;
      r.headers.set("content-type", "text/html; charset=utf-8");
      r.body = std::move(body);
      return r;
    }
  }
  bool hook = s.authenticator != nullptr;
  std::string_view msg;
  if (!hook)
    msg = presented ? "the API token was rejected"
                    : "this server requires an API token: send Authorization: Bearer <token> "
                      "(TOLVANE_TOKEN or --token)";
  else
    msg = presented ? "the credential was rejected"
                    : "not signed in: send a credential in the Authorization header or the "
                      "sign-in cookie";
  std::string body = std::string("{\"auth\":") + (hook ? "\"hook\"" : "\"token\"") +
                     ",\"error\":" + text::json_quote(msg) + ",\"login_url\":" +
                     (s.login_url ? text::json_quote(*s.login_url) : "null") + "}";
  return http::Response::json(401, std::move(body));
}

std::optional<std::string> cookie_value(const http::Headers& headers, std::string_view name) {
  auto v = headers.get("cookie");
  if (!v || !text::visible_ascii(*v)) return std::nullopt;
  std::string_view rest = *v;
  while (true) {
    std::size_t semi = rest.find(';');
    std::string_view piece = tolvane_core::trim_white_space(rest.substr(0, semi));
    // The size test keeps the index in range, and the equals sign rules out longer names: for sid,
    // the piece sid2=x fails on the 2, while sid= gives an empty value. The first match wins.
    if (piece.size() > name.size() && piece.substr(0, name.size()) == name &&
        piece[name.size()] == '=')
      return std::string(tolvane_core::trim_white_space(piece.substr(name.size() + 1)));
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The differences of all bytes are gathered before the answer, so the time does not tell where
  // the first one is. 'a' ^ 'b' is 3, and no later byte can clear those bits.
  unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

std::string generate_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The operating system's generator directly, should the library's fail.
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until 32 are there. If the
    // device did not open, got stays 0 and the abort follows.
    while (fd >= 0 && got < sizeof bytes) {
      ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    if (got < sizeof bytes) std::abort();  // never hand out a predictable token
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::expected<TokenFile, std::string> load_or_create_token_file(const std::filesystem::path& dir) {
  std::filesystem::path path = dir / "token";

  // Read, never through a symbolic link: a link planted at the path must not decide the token.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    std::string content;
    char buf[4096];
    bool ok = true;
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      content.append(buf, static_cast<std::size_t>(n));
      if (content.size() > (1u << 20)) {
        ok = false;
        break;
      }
    }
    ::close(fd);
    if (ok && text::valid_utf8(content)) {
      std::string_view t = tolvane_core::trim_white_space(content);
      if (!t.empty()) return TokenFile{std::string(t), false};
    }
  }

  // Reached when the file is missing, a link, unreadable, over 1 MiB, not UTF-8 or blank: each of
  // these leads to a new token.
  std::string token = generate_token();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());

  // Write a fresh file that is 0600 from its creation, then move it over the path: no moment
  // exists at which the token is readable by others, and an existing link is replaced, not
  // followed.
  std::filesystem::path tmp;
  int out = -1;
  for (int attempt = 0; attempt < 16 && out < 0; ++attempt) {
    tmp = dir / (".token." + generate_token().substr(0, 12));
    // O_EXCL makes a taken name fail with EEXIST, which is retried under a new random name, 16
    // tries in all; other errors end at once. Using the same directory keeps the later rename
    // within one file system.
    out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  if (out < 0) return std::unexpected(errno_text(EEXIST));
  ::fchmod(out, 0600);  // the umask may have removed bits; never adds any beyond 0600
  std::string data = token + "\n";
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(out, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may change errno.
      int err = errno;
      ::close(out);
      ::unlink(tmp.c_str());
      return std::unexpected(errno_text(err));
    }
    written += static_cast<std::size_t>(n);
  }
  ::fsync(out);
  ::close(out);
  // The sync comes before the rename so that the path is not switched to a file whose content is
  // still unwritten.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  }
  return TokenFile{token, true};
}

// A user u1 gives user:u1, while the fallback is returned without a prefix.
std::string run_creator(const std::optional<std::string>& user, std::string_view fallback) {
  if (user) return "user:" + *user;
  return std::string(fallback);
}

}  // namespace tolvane_server::auth
