// Event names, state names and unique keys: the name checks with their suggestions, the nearest
// name, the quoted form in which messages show outside text, and the unique-key templates over a
// run's parameters. Input: the name (also used as a key template), then optionally a NUL and the
// parameters as a JSON object, then a NUL and the bytes of a flow id, a period and a time.
#include "core/events.hpp"
#include "core/json/parse.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/unique.hpp"
#include "fuzz.hpp"

namespace tolvane_fuzz {

namespace events_fuzz {

namespace core = tolvane_core;
namespace json = tolvane_core::json;

void check_event_name(std::string_view name) {
  const auto reserved = core::parse_event_name(name);
  if (reserved) {
    if (core::as_str(*reserved) != name) fail("parse_event_name gives another name");
    if (!core::reserved_prefix(name)) fail("a reserved name without a reserved prefix");
  }
  const auto checked = core::check_event_name(name);
  if (reserved && !checked) fail("check_event_name refuses a reserved name");
  if (!checked) {
    if (checked.error().name != name || checked.error().message.empty()) fail("a name error without its name or text");
    if (const auto& s = checked.error().suggestion; s && !core::check_event_name(*s))
      fail("check_event_name suggests a name it refuses: " + *s);
  }
}

void check_state_name(std::string_view name) {
  const auto checked = core::check_state_name(name);
  if ((core::parse_state_name(name) || core::parse_state_type(name)) && !checked)
    fail("check_state_name refuses a state name");
  if (!checked)
    if (const auto& s = checked.error().suggestion; s && !core::check_state_name(*s))
      fail("check_state_name suggests a name it refuses: " + *s);
}

void check_nearest(std::string_view name) {
  std::vector<std::string_view> candidates;
  for (const auto e : core::ALL_EVENT_NAMES) candidates.push_back(core::as_str(e));
  if (const auto n = core::nearest(name, candidates)) {
    bool known = false;
    for (const auto c : candidates) known = known || c == *n;
    if (!known) fail("nearest gives a name that is no candidate");
  }
}

// The quoted form is one line of valid UTF-8 in double quotes, without raw control characters.
void check_quoted(std::string_view text) {
  const std::string q = core::quoted_form(text);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return fail("the quoted form is not in quotes");
  if (!core::text::valid_utf8(q)) fail("the quoted form is not UTF-8");
  for (const unsigned char c : q)
    if (c < 0x20 || c == 0x7F) return fail("the quoted form holds a control character");
}

void check_unique(std::string_view tmpl, const json::Object& params, Bytes numbers) {
  const std::string key = core::render_key(std::string(tmpl), params);
  (void)core::render_key(std::nullopt, params);
  const std::string rendered = core::render_template(tmpl, params);
  if (tmpl.find('{') == std::string_view::npos && rendered != tmpl)
    fail("render_template changed a template without braces");
  const std::int64_t flow_id = numbers.i64();
  const double period = numbers.f64();
  const std::int64_t now = numbers.i64();
  for (const std::optional<double> p : {std::optional<double>(), std::optional<double>(period)}) {
    const std::string full = core::unique_key(flow_id, key, p, now);
    if (!full.starts_with("flow:" + std::to_string(flow_id) + "|" + key + "|"))
      fail("a unique key does not begin with its flow and key");
  }
}

// One input, split into its parts.
int run(const Parts& parts) {
  const std::string_view name = parts.text();
  check_event_name(name);
  check_state_name(name);
  check_nearest(name);
  check_quoted(name);
  json::Object params = {{"day", json::Value("2025-03-08")}, {"n", json::Value(3)}, {"x", json::Value()}};
  if (const auto given = parts.at(1))
    if (auto v = json::parse(*given); v && v->is_object()) params = v->as_object();
  check_unique(name, params, Bytes(parts.bytes(2)));
  return 0;
}

}  // namespace events_fuzz

int events_target(const std::uint8_t* data, std::size_t size) { return events_fuzz::run(Parts(data, size, 3)); }

}  // namespace tolvane_fuzz
