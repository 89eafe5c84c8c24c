// The settings model: the settings in effect as the settings page shows them, and the edits that
// take effect at once, are stored for the next start and are written into the served directory's
// tolvane.toml (file.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "server/config.hpp"
#include "server/error.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::settings {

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

// The settings in effect, in the order of the settings record. Paths are UTF-8 text (bytes that
// are not UTF-8 replaced).
struct Settings {
  std::string host;
  std::uint64_t port = 0;
  std::uint64_t pid = 0;
  std::string version;
  std::string title;
  std::string home;
  std::optional<std::string> served_dir;
  std::string database_path;
  std::uint64_t database_bytes = 0;
  std::uint64_t wal_bytes = 0;
  tolvane_core::json::Value resources;
  std::uint64_t max_engines = 0;
  std::string max_engines_source;
  std::uint64_t cpu_cap = 0;
  std::uint64_t engine_max_runs = 0;
  std::int64_t crash_retries_default = 0;
  std::string catchup_default;
  std::int64_t retain_days = 0, retain_runs_days = 0, retain_failed_runs_days = 0, keep_last_runs_per_flow = 0,
               backup_every = 0, backup_keep = 0, retain_checkpoints_days = 0;
  std::optional<std::int64_t> last_backup_at;
  std::optional<std::string> last_backup_path;
  std::uint64_t backups = 0;
  bool email_configured = false;
  bool secret_key_present = false;
  bool secret_key_missing = false;
  std::vector<RouteSpec> custom_routes;
  SaturationFinding saturation;
};
Settings current(AppState& st);

// One edit: each setting given changes, the others stay. The keys besides `resources` are those of
// the settings table that an edit takes (`edited_keys`), by their key.
struct Edit {
  std::optional<std::map<std::string, double>> resources;
  std::map<std::string, std::int64_t, std::less<>> integers;  // the integer keys given
  std::map<std::string, std::string, std::less<>> texts;      // the text keys given (the title)

  std::optional<std::int64_t> integer(std::string_view key) const;
  std::optional<std::string> text(std::string_view key) const;
};

// Applies an edit. The title and max_engines (1 to the CPU count) are checked first; then the
// resource totals and the edited keys, in the table's edit order (the counts of [defaults],
// max_engines, the title), are applied: each takes effect at once, is stored for the next start
// and is marked edited. A negative count refuses the edit as unprocessable with the setting's
// message, and what was applied before it stays. Last, the served directory's tolvane.toml is rewritten with the edit
// when that changes a value in it (a file that cannot be rewritten is an internal error). Edits of this process never interleave,
// and the answer is the settings as this edit leaves them.
std::expected<Settings, ApiError> apply(AppState& st, const Edit& edit);

}  // namespace tolvane_server::settings
