// Registration of the run read endpoints and the query readers they share.
#include "server/api/reads.hpp"

#include "core/text.hpp"
#include "server/api/families.hpp"
#include "server/api/router.hpp"
#include "server/http/extract.hpp"

namespace text = tolvane_core::text;

namespace tolvane_server::api {

using http::Response;

// Walks the query once and compares each pair with the declared keys, so the result has the order
// of `keys`, not that of the query. A missing or empty query leaves all slots empty.
std::expected<std::vector<std::optional<std::string>>, Response> declared_query(
    const http::Request& req, std::span<const std::string_view> keys) {
  std::vector<std::optional<std::string>> out(keys.size());
  if (!req.query || req.query->empty()) return out;
  for (auto& [key, value] : http::split_query(*req.query)) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != key) continue;
      // A filled slot means the key was seen before, even if its value was the empty string. This
      // is tested before the UTF-8 check, so a bad second value is reported as a duplicate.
      if (out[i]) return std::unexpected(http::refuse_query("duplicate field `" + key + "`"));
      if (!text::valid_utf8(value)) return std::unexpected(http::refuse_query(key + ": invalid UTF-8 in the value"));
      out[i] = std::move(value);
    }
  }
  return out;
}

namespace {
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

std::expected<int64_t, Response> query_i64(std::string_view key, const std::string& value) {
  if (auto v = text::parse_i64(value)) return *v;
  return std::unexpected(http::refuse_query(std::string(key) + ": invalid digit found in string `" + value + "`"));
}

// Accepts one leading "+", so "+5" reads as 5, while "+", "++5", "-1" and the empty string are
// refused.
std::expected<uint64_t, Response> query_u64(std::string_view key, const std::string& value) {
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  uint64_t out = 0;
  bool ok = all_digits(digits);
  for (char c : digits) {
    if (!ok) break;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With out at
    // 1844674407370955161, a next digit 5 gives exactly UINT64_MAX and passes; for 6 the bound
    // drops to 1844674407370955160 and the value is refused.
    if (out > (UINT64_MAX - d) / 10) ok = false;
    else out = out * 10 + d;
  }
  if (ok) return out;
  return std::unexpected(http::refuse_query(std::string(key) + ": invalid unsigned integer `" + value + "`"));
}

void register_reads_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  runs::register_routes(handlers, state);
  task_runs::register_routes(handlers, state);
  logs::register_routes(handlers, state);
  stream::register_routes(handlers, state);
}

}  // namespace tolvane_server::api
