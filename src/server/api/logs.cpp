// Log pages: GET /api/runs/{id}/logs and GET /api/task-runs/{id}/logs, in ascending line order
// with a keyset cursor, a minimum level given by name or number, and a message search.
#include <array>
#include <charconv>

#include "core/expected.hpp"
#include "core/json/write.hpp"
#include "core/model/task_run.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "server/api/reads.hpp"
#include "server/api/router.hpp"
#include "server/http/extract.hpp"
#include "server/state.hpp"
#include "store/read/read.hpp"

namespace tolvane_server::api::logs {

namespace json = tolvane_core::json;
using http::Response;

// Reads a name first and a number second, ignoring case and surrounding white space: " warn "
// gives 30 and "+15" gives 15. Empty or unreadable text gives no value.
std::optional<int32_t> parse_level(std::string_view text) {
  const std::string t = tolvane_core::text::ascii_upper(tolvane_core::trim_white_space(text));
  if (t.empty()) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, int32_t>, 7> names{{
      {"DEBUG", 10}, {"INFO", 20}, {"WARN", 30}, {"WARNING", 30}, {"ERROR", 40}, {"CRITICAL", 50}, {"FATAL", 50},
  }};
  for (const auto& [name, level] : names)
    if (t == name) return level;
  std::string_view s = t;
  std::string digits;
  // `std::from_chars` accepts a minus but no plus, so the sign is taken off here and only a minus
  // is put back.
  if (s.front() == '+' || s.front() == '-') {
    if (s.front() == '-') digits.push_back('-');
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Checked after one sign has been removed, so "+-5" is refused instead of being read as -5.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  digits.append(s);
  int32_t out = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // A number beyond 32 bits, such as 99999999999, sets an error code and yields no level.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return out;
}

// An empty search counts as none, and a level that `parse_level` cannot read leaves the minimum
// unset.
tolvane_store::read::LogFilter to_filter(const LogsQuery& q) {
  tolvane_store::read::LogFilter f;
  f.after_id = q.after;
  f.limit = q.limit;
  if (q.search && !q.search->empty()) f.search = q.search;
  if (q.level) f.min_level = parse_level(*q.level);
  return f;
}

namespace {

std::expected<LogsQuery, Response> read_query(const http::Request& req) {
  static constexpr std::array<std::string_view, 4> keys{"after", "level", "search", "limit"};
  TV_LET(auto v, declared_query(req, keys));
  LogsQuery q;
  // The values are taken by position in `keys`, so reordering that array means changing the
  // indexes here: 0 is after, 1 level, 2 search, 3 limit.
  if (v[0]) {
    TV_LET(auto n, query_i64("after", *v[0]));
    q.after = n;
  }
  q.level = std::move(v[1]);
  q.search = std::move(v[2]);
  if (v[3]) {
    TV_LET(auto n, query_u64("limit", *v[3]));
    q.limit = n;
  }
  return q;
}

enum class Owner { Run, TaskRun };

ApiResult page(AppState& state, const http::Request& req, Owner owner) {
  auto q = read_query(req);
  if (!q) return std::move(q.error());
  auto f = to_filter(*q);
  const int64_t id = path_id(req);
  // Exactly one of the two ids is set, and it alone ties the page to its owner.
  if (owner == Owner::Run) f.run_id = id;
  else f.task_run_id = id;
  auto result = state.store->logs(f);
  if (!result) return std::unexpected(ApiError::from(result.error()));
  return Response::json(200, json::write_to_string([&](json::Writer& w) { w.value(*result); }));
}

}  // namespace

void register_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  // The owner is fixed when the route is registered, so both paths share `page` and differ only in
  // which id they filter by.
  auto with = [weak](Owner owner) {
    return with_state(
        weak, [owner](const std::shared_ptr<AppState>& s, http::Request& req) { return page(*s, req, owner); },
        kTheServerIsStopping);
  };
  handlers.set("GET", "/api/runs/{id}/logs", blocking_api(with(Owner::Run)));
  handlers.set("GET", "/api/task-runs/{id}/logs", blocking_api(with(Owner::TaskRun)));
}

}  // namespace tolvane_server::api::logs
