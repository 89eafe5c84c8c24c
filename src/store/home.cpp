/*
 * Works out paths from environment variables, falling back on the account database; resolve_home()
 * passes an explicit path or TOLVANE_HOME through expand_tilde(), and both rest on user_home().
 */
#include "store/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tolvane_store::home {

std::filesystem::path user_home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; 16384 bytes then serve.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
      result->pw_dir && *result->pw_dir) {
    // pw_dir points into buf, so the returned path must hold its own copy.
    return result->pw_dir;
  }
  return ".";
}

std::filesystem::path expand_tilde(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text == "~") return user_home();
  if (text.starts_with("~/")) return user_home() / text.substr(2);
  return path;
}

std::filesystem::path resolve_home(const std::optional<std::filesystem::path>& explicit_home) {
  if (explicit_home) return expand_tilde(*explicit_home);
  if (const char* env = std::getenv("TOLVANE_HOME"); env && *env) return expand_tilde(env);
  return user_home() / ".tolvane";
}

}  // namespace tolvane_store::home
