// The settings page, settings edits with the rewrite of the served directory's tolvane.toml, and
// the environment page.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::api {

class Handlers;

// The settings record as JSON text.
std::string settings_json(AppState& st);

// The engine-saturation finding of the settings page.
struct SaturationFinding {
  std::vector<std::string> flows;
  std::optional<std::string> reason;
};
// Sums the declared caps, saturating at the ends of the 64-bit range.
std::int64_t sum_caps(const std::vector<std::int64_t>& caps);
// `capped`: (flow name, max_concurrent >= 1) in listing order; `slow`: flows whose interval
// schedule is shorter than their median run time, once per such schedule.
SaturationFinding saturation_of(const std::vector<std::pair<std::string, std::int64_t>>& capped,
                                const std::vector<std::string>& slow, std::uint64_t max_engines);

// The element at index n/2 of the sorted values (the upper middle for an even count).
std::optional<std::int64_t> median_of(std::vector<std::int64_t> values);

// The TOML reader's error in the form the edit answers: "TOML parse error at line L, column C",
// the offending line, a caret under the place, and the description.
std::string toml_error_text(std::string_view text, std::uint32_t line, std::uint32_t column, std::string_view what);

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

// GET /api/settings/environment (environment.cpp).
void register_environment_route(Handlers& handlers, const std::shared_ptr<AppState>& state);
void register_settings_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);

}  // namespace tolvane_server::api
