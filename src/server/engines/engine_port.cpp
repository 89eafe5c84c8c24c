/*
 * Text and lease helpers for the engine protocol. engine_lease fetches the stored lease through
 * the host, compares it with the request's and has stale_lease build the refusal on a mismatch.
 * None of the functions keeps state, so the lease answered here still has to be compared again in
 * the write.
 */
#include "server/engines/engine_port.hpp"


#include "core/decimal.hpp"
#include "core/expected.hpp"
#include "core/json/write.hpp"
#include "core/text.hpp"

namespace tolvane_server {

namespace json = tolvane_core::json;

std::string import_message(std::string_view traceback) {
  std::string_view last;
  std::size_t start = 0;
  // Equality lets a text ending in a newline take one last, empty pass: "a\n" reaches start 2 of
  // 2, finds no newline and breaks with "a" kept.
  while (start <= traceback.size()) {
    std::size_t nl = traceback.find('\n', start);
    std::string_view line = traceback.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (auto t = tolvane_core::text::trim_ascii_space(line); !t.empty()) last = t;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return last.empty() ? std::string("import failed") : std::string(last);
}

std::optional<std::int64_t> lease_value(std::string_view text) { return tolvane_core::decimal_i64(text); }

ApiError stale_lease(std::int64_t given, std::int64_t run_id, std::int64_t stored) {
  json::Object o;
  o.emplace("error", json::Value("stale lease " + std::to_string(given) + ": run " + std::to_string(run_id) +
                                 " was handed to another engine (lease " + std::to_string(stored) + ")"));
  o.emplace("stale_lease", json::Value(true));
  return ApiError::conflict(json::Value(std::move(o)));
}

std::expected<std::int64_t, ApiError> engine_lease(EngineHost& host, std::int64_t run_id,
                                                   std::optional<std::int64_t> given) {
  TV_LET(auto stored, host.stored_lease(run_id));
  if (!stored) return given.value_or(0);  // no such run: the caller finds out itself
  const std::int64_t have = given.value_or(0);
  // A missing lease counts as 0, so it passes against a stored 0 but is refused against a stored
  // 3.
  if (have != *stored) return std::unexpected(stale_lease(have, run_id, *stored));
  return have;
}

}  // namespace tolvane_server
