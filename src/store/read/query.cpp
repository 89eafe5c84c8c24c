/*
 * Collects filter conditions and their values side by side, so that value k is always placeholder
 * ?k. A caller adds conditions, puts where() into its statement text, and then calls bind() on the
 * prepared statement; values are only ever appended, so numbers already handed out stay correct.
 * Lists travel as one JSON text parameter, which keeps the statement text the same whatever their
 * length.
 */
#include "store/read/query.hpp"

#include <type_traits>

#include "core/json/json.hpp"

namespace tolvane_store::read {

namespace openapi = tolvane_core::openapi;
namespace json = tolvane_core::json;

// The value is stored first so that the new size is its number: the third value turns "?" into
// "?3".
void Query::push(SqlText condition, SqlValue value) {
  params_.push_back(std::move(value));
  conditions_.push_back(sqlite::SqlBuilder(condition).numbered(static_cast<int64_t>(params_.size())));
}

int Query::push_json_members(SqlText column, std::span<const std::pair<std::string, std::string>> pairs) {
  int taken = 0;
  std::string list = json::write_to_string([&](json::Writer& w) {
    w.begin_array();
    for (const auto& [key, value] : pairs) {
      // A key that fails the name check is skipped. For team=core and a-b=x the bound list is
      // [["$.team","core"]] and the answer is 1, so a caller can compare it with the number of
      // pairs to notice dropped ones.
      if (!sqlite::SqlBuilder().name(key)) continue;
      w.begin_array();
      w.string_value("$." + key);
      w.string_value(value);
      w.end_array();
      ++taken;
    }
    w.end_array();
  });
  if (taken == 0) return 0;
  // A run matches when no pair fails; "IS NOT" counts an absent member as failing.
  sqlite::SqlBuilder cond("NOT EXISTS (SELECT 1 FROM json_each(?) AS m WHERE CAST(json_extract(r.");
  cond += column;
  cond += ", json_extract(m.value, '$[0]')) AS TEXT) IS NOT json_extract(m.value, '$[1]'))";
  params_.push_back(std::move(list));
  conditions_.push_back(cond.numbered(static_cast<int64_t>(params_.size())));
  return taken;
}

void Query::push_like_all(SqlText column, std::span<const std::string> patterns) {
  if (patterns.empty()) return;
  std::string list = string_array_json(patterns);
  // "Matches all" is phrased as "no pattern fails", so one subquery serves any number of patterns.
  sqlite::SqlBuilder cond("NOT EXISTS (SELECT 1 FROM json_each(?) AS p WHERE ");
  cond += column;
  cond += " NOT LIKE p.value)";
  params_.push_back(std::move(list));
  conditions_.push_back(cond.numbered(static_cast<int64_t>(params_.size())));
}

int Query::value(SqlValue v) {
  params_.push_back(std::move(v));
  return static_cast<int>(params_.size());
}

sqlite::SqlBuilder Query::where() const {
  sqlite::SqlBuilder out;
  if (conditions_.empty()) return out;
  out += "WHERE ";
  bool first = true;
  for (const auto& c : conditions_) {
    if (!first) out += " AND ";
    first = false;
    out += c;
  }
  return out;
}

// SQLite numbers parameters from 1, hence the increment before each bind. The first failure stops
// the loop and is returned.
std::expected<void, error::SqliteError> Query::bind(Statement& st) const {
  int i = 0;
  for (const auto& v : params_) {
    ++i;
    auto r = std::visit([&](const auto& x) { return st.bind(i, x); }, v);
    if (!r) return r;
  }
  return {};
}

std::string chain_json(std::span<const int64_t> ids) {
  std::string out;
  // Four bytes per id is only an estimate; longer ids make the string grow.
  out.reserve(ids.size() * 4 + 2);
  out.push_back('[');
  bool first = true;
  for (int64_t id : ids) {
    if (!first) out.push_back(',');
    first = false;
    out += std::to_string(id);
  }
  out.push_back(']');
  return out;
}

std::string string_array_json(std::span<const std::string> texts) {
  return json::write_to_string([&](json::Writer& w) {
    w.begin_array();
    for (const auto& t : texts) w.string_value(t);
    w.end_array();
  });
}

// Excluding "." matters because it separates members in a JSON path: "batch_2" passes, "a.b" and
// "2batch" do not.
bool valid_param_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  if (key[0] >= '0' && key[0] <= '9') return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string param_text(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  return json::to_string(v);
}

// With default 50 and maximum 200, absent gives 50 and 500 gives 200. Comparing as unsigned before
// the cast keeps huge limits from turning negative.
int64_t page_size(std::optional<uint64_t> limit, int64_t dflt, int64_t max) {
  if (!limit) return dflt;
  if (*limit == 0) return 1;
  if (*limit > static_cast<uint64_t>(max)) return max;
  return static_cast<int64_t>(*limit);
}

openapi::Schema page_schema(std::string_view item) {
  return openapi::Schema::object()
      .prop("items", openapi::Schema::array(openapi::Schema::ref(item)), openapi::required)
      .prop("next_cursor", openapi::Schema::nullable(openapi::Schema::int64()));
}

}  // namespace tolvane_store::read
