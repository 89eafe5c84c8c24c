// The server's settings keys: one row per key of tolvane.toml that sets the server configuration,
// and per setting the environment page shows. Every list of settings keys follows this table: the
// command line's reader of tolvane.toml (through python/tolvane/_settings.py, which a test holds
// equal to it), the environment page (its rows and their order), the settings edit (the keys it
// takes, their checks, stored entries and places in tolvane.toml) and the API document's edit
// body. The configuration record's reader keeps its typed field list; a test holds its keys equal
// to the fields named here and the host's own keys (`host_keys`).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::settings {

// How tolvane.toml (and an environment variable) gives the value.
enum class SettingType : std::uint8_t { Text, Integer, Boolean, TextList, Number };

struct SettingKey {
  std::string_view table = {};  // its table in tolvane.toml; "table.key" is its setting-source key
  std::string_view key = {};    // its key there; "*" stands for every key of the table, each one a setting
  std::string_view field = {};  // the configuration field it fills (of the e-mail record for "email"); "" none
  SettingType type = SettingType::Text;
  bool toml = true;                // read from tolvane.toml; else the page only shows it
  std::string_view variable = {};  // the TOLVANE_* environment variable that sets it too
  bool secret = false;             // its value never leaves the server
  // Its value in effect on the environment page (null when nothing sets it); nullopt leaves it
  // off the page for now (an e-mail key without an [email] table). No function: never listed.
  std::optional<tolvane_core::json::Value> (*shown)(AppState&) = nullptr;
  // Its place among the keys a settings edit takes (1 first, the order the edit applies them);
  // 0 when an edit does not set it. An edited key is stored as "settings.<key>" (the title only
  // in tolvane.toml), marked "table.key" and written under its table.
  int edit = 0;
  std::string_view edit_description = {};  // in the API document's edit body
  // An edited count of [defaults] (zero or more, a "<key> must be zero or more" refusal): the
  // value in effect, which the edit changes at once.
  std::atomic<std::int64_t>& (*count)(AppState&) = nullptr;
};

// The edited keys with effects of their own beyond a count's, which the edit handles by name.
inline constexpr std::string_view kMaxEngines = "max_engines";
inline constexpr std::string_view kTitle = "title";

// Every row, in the order of the environment page.
std::span<const SettingKey> setting_keys();
// The keys a settings edit takes, in the order it applies them.
const std::vector<const SettingKey*>& edited_keys();
// The configuration's keys that the host fills itself and tolvane.toml does not set.
std::span<const std::string_view> host_keys();

}  // namespace tolvane_server::settings
