// Where the running server's configuration comes from, as the environment page shows it: each
// setting with its value and source, the served directory's tolvane.toml, and the process
// environment, with every secret withheld (the API token and the e-mail password, in the settings,
// in tolvane.toml and in the process environment).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::settings {

// tolvane.toml with the API token and the e-mail password hidden.
std::string mask_toml(std::string_view text);
// Passwords inside URLs replaced by six bullets.
std::string mask_urls(std::string_view value);

struct EnvVar {
  std::string name;
  std::optional<std::string> value;  // none when hidden
  bool hidden = false;
};
// The environment as the page shows it: TOLVANE_* first, sorted, secrets hidden, URL passwords
// masked. `secrets` are the values that are hidden under any name (the token, the e-mail
// password); empty ones are ignored.
std::vector<EnvVar> mask_environment(std::vector<std::pair<std::string, std::string>> vars,
                                     const std::vector<std::string>& secrets);

// One setting as shown: a secret's value is always null, and `secret` says whether one is set.
struct ConfigEntry {
  std::string table;
  std::string key;
  tolvane_core::json::Value value;
  std::string source;  // "default" when the setting was not given
  std::optional<std::string> source_name;
  bool secret = false;
};

struct Environment {
  std::string python;
  std::optional<std::string> python_version;
  std::optional<std::string> platform;
  std::optional<std::string> config_file;  // the served directory's tolvane.toml, when it is a file
  std::vector<ConfigEntry> configuration;
  std::optional<std::string> tolvane_toml;  // its text, masked; none when unreadable or not UTF-8
  std::vector<EnvVar> variables;
  std::vector<std::string> tolvane_unset;  // the TOLVANE_* variables the server reads that are not set
};
Environment environment(AppState& st);

}  // namespace tolvane_server::settings
