// Who may use the server: the API token (configured, generated in memory, or kept in the token
// file of the home directory) and the sign-in through the host's authenticator. `require_token`
// decides on the request head; the frame runs the authenticator on the blocking pool when the
// decision asks for it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/types.hpp"

namespace tolvane_server {

// Turns a credential into a user name; no name (or an empty one) refuses it. Implemented by the
// Python bridge; always called on the blocking pool.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual std::optional<std::string> authenticate(const std::string& credential) = 0;
};

}  // namespace tolvane_server

namespace tolvane_server::auth {

inline constexpr std::string_view kTokenCookie = "tolvane_token";

struct Settings {
  std::optional<std::string> token;
  std::shared_ptr<Authenticator> authenticator;
  std::string scope = "api";
  std::optional<std::string> cookie;     // auth_cookie
  std::optional<std::string> login_url;
  bool metrics_public = false;
};

struct Decision {
  enum class Kind { Pass, Reject, Authenticate };
  Kind kind = Kind::Pass;
  http::Response response;  // Reject
  std::string credential;   // Authenticate
  bool token_presented = false;  // Pass: the request carried the server's API token
};

Decision require_token(const Settings& s, const http::Request& req);
// The answer after the authenticator ran: pass (and mark the user) or refuse.
std::optional<http::Response> finish_sign_in(const Settings& s, http::Request& req,
                                             const std::optional<std::string>& user);

http::Response reject(const Settings& s, const http::Headers& headers, bool presented);
std::optional<std::string> cookie_value(const http::Headers& headers, std::string_view name);
bool constant_time_equals(std::string_view a, std::string_view b);

// 32 random bytes from the operating system's generator, as 64 lower-case hex digits.
std::string generate_token();

struct TokenFile {
  std::string token;
  bool created = false;
};
// Reads <dir>/token, or creates it (mode 0600 from the start, never through a symbolic link).
std::expected<TokenFile, std::string> load_or_create_token_file(const std::filesystem::path& dir);

std::string run_creator(const std::optional<std::string>& user, std::string_view fallback);

}  // namespace tolvane_server::auth
