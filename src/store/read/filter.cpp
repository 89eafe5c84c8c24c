/*
 * Turns URL query strings and JSON text into filter structs, and builds OpenAPI parameter
 * descriptions for two of them. Each filter has a Table that pairs wire names with member
 * pointers, and the type of the member pointer picks how a value is parsed. The query path splits
 * and decodes the text in from_query and stores values through set_from_text; the JSON path goes
 * through read_filter and read_member. Both look names up with find_key, ignore unknown names and
 * refuse a repeated known one. The parameter lists at the end are written by hand beside the
 * tables, so a new filter field needs an entry in each.
 */
#include "store/read/filter.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <span>
#include <variant>

#include "core/expected.hpp"
#include "core/json/json.hpp"
#include "core/openapi.hpp"
#include "core/unicode.hpp"

namespace tolvane_store::read {

namespace json = tolvane_core::json;
namespace openapi = tolvane_core::openapi;

namespace {

// ---- Key tables ----

template <class F>
using Member = std::variant<std::optional<std::string> F::*, std::optional<int64_t> F::*,
                            std::optional<uint64_t> F::*, std::optional<int32_t> F::*, bool F::*,
                            std::vector<std::string> F::*>;

// Ties a wire name to the struct member it fills. The alternative held by the member variant is
// fixed by the member's declared type, so changing that type in the struct also changes how its
// text and JSON are parsed.
template <class F>
struct Key {
  std::string_view name;
  Member<F> member;
};

// Left undefined on purpose: using a filter type that has no specialization fails to compile.
template <class F>
struct Table;

// The order of the entries is part of the JSON format, because read_filter also accepts an array
// and matches its elements to the entries by position. Inserting or moving an entry changes the
// meaning of such arrays; appending one does not.
template <>
struct Table<ListRunsFilter> {
  using F = ListRunsFilter;
  static constexpr std::string_view name = "ListRunsFilter";
  static std::span<const Key<F>> keys() {
    // The array size must equal the number of entries. Too many do not compile, but too few leave
    // trailing entries with an empty name and a null member pointer, which find_key would return
    // for an empty key such as the one in "=x". The array is static, so the returned span stays
    // valid.
    static const std::array<Key<F>, 18> k{{
        {"project", &F::project},
        {"group", &F::group},
        {"flow", &F::flow},
        {"flow_id", &F::flow_id},
        {"state_type", &F::state_type},
        {"state_name", &F::state_name},
        {"name", &F::name},
        {"tags", &F::tags},
        {"params", &F::params},
        {"attributes", &F::attributes},
        {"start_after", &F::start_after},
        {"start_before", &F::start_before},
        {"sort", &F::sort},
        {"limit", &F::limit},
        {"cursor", &F::cursor},
        {"schedule_id", &F::schedule_id},
        {"backfill_id", &F::backfill_id},
        {"scheduled_after", &F::scheduled_after},
    }};
    return k;
  }
};

// Filled from query strings here; there is no JSON overload for this filter, so the order of its
// entries has no effect on parsing.
template <>
struct Table<ListTaskRunsFilter> {
  using F = ListTaskRunsFilter;
  static constexpr std::string_view name = "ListTaskRunsFilter";
  static std::span<const Key<F>> keys() {
    static const std::array<Key<F>, 12> k{{
        {"run_id", &F::run_id},
        {"pass", &F::pass},
        {"project", &F::project},
        {"group", &F::group},
        {"flow", &F::flow},
        {"state_type", &F::state_type},
        {"state_name", &F::state_name},
        {"name", &F::name},
        {"start_after", &F::start_after},
        {"start_before", &F::start_before},
        {"limit", &F::limit},
        {"cursor", &F::cursor},
    }};
    return k;
  }
};

template <>
struct Table<EventFilter> {
  using F = EventFilter;
  static constexpr std::string_view name = "EventFilter";
  static std::span<const Key<F>> keys() {
    static const std::array<Key<F>, 10> k{{
        {"name", &F::name},
        {"resource_kind", &F::resource_kind},
        {"resource_id", &F::resource_id},
        {"run_id", &F::run_id},
        {"flow_id", &F::flow_id},
        {"after", &F::after},
        {"before", &F::before},
        {"limit", &F::limit},
        {"cursor", &F::cursor},
        {"ascending", &F::ascending},
    }};
    return k;
  }
};

// Order matters here as well: in the array form, element 0 goes to run_id and element 2 to
// after_id.
template <>
struct Table<LogFilter> {
  using F = LogFilter;
  static constexpr std::string_view name = "LogFilter";
  static std::span<const Key<F>> keys() {
    static const std::array<Key<F>, 6> k{{
        {"run_id", &F::run_id},
        {"task_run_id", &F::task_run_id},
        {"after_id", &F::after_id},
        {"min_level", &F::min_level},
        {"search", &F::search},
        {"limit", &F::limit},
    }};
    return k;
  }
};

template <>
struct Table<ArtifactFilter> {
  using F = ArtifactFilter;
  static constexpr std::string_view name = "ArtifactFilter";
  static std::span<const Key<F>> keys() {
    static const std::array<Key<F>, 9> k{{
        {"kind", &F::kind},
        {"key", &F::key},
        {"flow", &F::flow},
        {"project", &F::project},
        {"group", &F::group},
        {"run_id", &F::run_id},
        {"task_run_id", &F::task_run_id},
        {"limit", &F::limit},
        {"after", &F::after},
    }};
    return k;
  }
};

// Returns the position and not the entry, since the callers also use it to index their record of
// keys already seen. The largest size_t means that the name is unknown. Names match exactly,
// including case.
template <class F>
size_t find_key(std::string_view name) {
  auto keys = Table<F>::keys();
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i].name == name) return i;
  return static_cast<size_t>(-1);
}

// ---- Query strings ----

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A negative result marks a character that is no hex digit; form_decode tests for it before
  // combining two digits.
  return -1;
}

// Decodes "+" and percent escapes, then reads the bytes as UTF-8 with bad sequences replaced.
std::string form_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape is decoded only when both of its digits are present and valid; otherwise the
    // percent sign is kept as it stands, so "100%" and "%zz" come through unchanged. "%2C" gives 2
    // * 16 + 12 = 44, a comma.
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  bool ascii = true;
  for (unsigned char c : bytes)
    if (c >= 0x80) ascii = false;
  // Pure ASCII is already valid UTF-8, so the second pass is needed only when some byte is 0x80 or
  // above.
  if (ascii) return bytes;
  std::string out;
  out.reserve(bytes.size());
  // The loop ends because decode_utf8 moves pos past what it has read.
  size_t pos = 0;
  while (pos < bytes.size()) tolvane_core::append_utf8(out, tolvane_core::decode_utf8(bytes, pos));
  return out;
}

// Accepts an optional sign followed by decimal digits and nothing else: no spaces, no empty text,
// no second sign. A plus is accepted for unsigned members too, while a minus is refused there even
// for "-0". The result in out may be used only when this returns true.
template <class I>
bool parse_int(std::string_view s, bool allow_minus, I& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') {
      if (!allow_minus) return false;
      neg = true;
    }
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // std::from_chars does not take a leading plus, so the number is rebuilt with just its minus
  // sign, if it had one: "+42" is parsed as "42".
  std::string buf;
  if (neg) buf.push_back('-');
  buf.append(s);
  // The digits are already checked, so what can still fail is the range: "2147483648" into an
  // int32_t gives an error code and the value is refused, not wrapped.
  auto [p, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), out);
  return ec == std::errc() && p == buf.data() + buf.size();
}

// Stores one decoded value in the member the key points to, or returns a message naming the key
// and the value. An empty value is a present, empty string for a text member, an empty list for a
// list member, and an error for a number or boolean.
template <class F>
std::expected<void, std::string> set_from_text(F& f, const Key<F>& key, std::string value) {
  // Captures value by reference, so it must not be called after value has been moved from; the
  // text branch, which moves it, has no failure.
  auto bad = [&](std::string_view what) {
    return std::unexpected(std::string(key.name) + ": invalid " + std::string(what) + " `" + value + "`");
  };
  return std::visit(
      [&](auto m) -> std::expected<void, std::string> {
        using M = decltype(m);
        if constexpr (std::is_same_v<M, std::optional<std::string> F::*>) {
          f.*m = std::move(value);
        } else if constexpr (std::is_same_v<M, std::optional<int64_t> F::*>) {
          int64_t v;
          if (!parse_int(value, true, v)) return bad("integer");
          f.*m = v;
        } else if constexpr (std::is_same_v<M, std::optional<uint64_t> F::*>) {
          uint64_t v;
          if (!parse_int(value, false, v)) return bad("unsigned integer");
          f.*m = v;
        } else if constexpr (std::is_same_v<M, std::optional<int32_t> F::*>) {
          int32_t v;
          if (!parse_int(value, true, v)) return bad("integer");
          f.*m = v;
        } else if constexpr (std::is_same_v<M, bool F::*>) {
          // Only these two exact spellings count; "1" or "True" is an error.
          if (value == "true") f.*m = true;
          else if (value == "false") f.*m = false;
          else return bad("boolean");
        } else {
          // The value is already percent-decoded, so an escaped comma separates items like a plain
          // one: "a%2Cb" gives two.
          f.*m = split_csv(value);
        }
        return {};
      },
      key.member);
}

// Starts from a default filter and applies the pairs from left to right; the first bad or repeated
// field ends the parse and no partial filter is returned.
template <class F>
std::expected<F, std::string> from_query(std::string_view query) {
  F f{};
  auto keys = Table<F>::keys();
  std::vector<bool> seen(keys.size(), false);
  size_t pos = 0;
  // When no "&" is left, amp becomes the query's size and pos ends one past it, which stops the
  // loop. For "limit=5&&flow=x" (15 characters), pos goes 0, 8, 9, 16, and the empty pair at 8 is
  // skipped.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Without "=", substr takes the whole pair as the key and the value is empty. Splitting comes
    // before decoding, so an escaped "&" or "=" stays part of its key or value.
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    size_t i = find_key<F>(key);
    if (i == static_cast<size_t>(-1)) continue;
    // The check uses the decoded name, so two spellings of one key count as a repeat, even with
    // equal values. Lists must therefore come in one comma-separated field and not as repeated
    // keys.
    if (seen[i]) return std::unexpected("duplicate field `" + key + "`");
    seen[i] = true;
    TV_TRY(set_from_text(f, keys[i], std::move(value)));
  }
  return f;
}

// ---- JSON ----

template <class F>
void read_member(json::Reader& r, F& f, const Key<F>& key) {
  // An explicit null clears an optional member, the same result as leaving the key out. The
  // boolean branch makes no such allowance and goes straight to read_bool.
  std::visit(
      [&](auto m) {
        using M = decltype(m);
        if constexpr (std::is_same_v<M, std::optional<std::string> F::*>) {
          if (r.read_null()) f.*m = std::nullopt;
          else f.*m = r.read_string();
        } else if constexpr (std::is_same_v<M, std::optional<int64_t> F::*>) {
          if (r.read_null()) f.*m = std::nullopt;
          else f.*m = r.read_i64();
        } else if constexpr (std::is_same_v<M, std::optional<uint64_t> F::*>) {
          if (r.read_null()) f.*m = std::nullopt;
          else f.*m = r.read_u64();
        } else if constexpr (std::is_same_v<M, std::optional<int32_t> F::*>) {
          if (r.read_null()) f.*m = std::nullopt;
          else f.*m = r.read_int<int32_t>("i32");
        } else if constexpr (std::is_same_v<M, bool F::*>) {
          f.*m = r.read_bool();
        } else {
          read_list_or_csv(r, f.*m);
        }
      },
      key.member);
}

// Reads a filter written as an object, matched by name, or as an array, matched by position.
// Values gather in a local filter that replaces out at the end.
template <class F>
void read_filter(json::Reader& r, F& out) {
  F f{};
  auto keys = Table<F>::keys();
  const std::string expecting = "struct " + std::string(Table<F>::name);
  auto next = r.peek();
  if (next == json::Next::Object) {
    std::vector<bool> seen(keys.size(), false);
    r.read_object(expecting, [&](json::Reader& rr, std::string_view k) {
      size_t i = find_key<F>(k);
      if (i == static_cast<size_t>(-1)) {
        // The value of an unknown key must still be consumed, or the reader would be left standing
        // in front of it.
        rr.skip();
        return;
      }
      if (seen[i]) rr.fail("duplicate field `" + std::string(k) + "`");
      seen[i] = true;
      read_member(rr, f, keys[i]);
    });
  } else if (next == json::Next::Array) {
    // Elements beyond the table are refused: a 19th element for ListRunsFilter reports "invalid
    // length 19, expected struct ListRunsFilter with 18 elements". Fewer elements are not refused
    // here, and the members they don't reach keep their defaults. The check must come before
    // keys[i], which has no bounds check of its own.
    r.read_array(expecting, [&](json::Reader& rr, size_t i) {
      if (i >= keys.size())
        rr.fail("invalid length " + std::to_string(i + 1) + ", expected " + expecting + " with " +
                std::to_string(keys.size()) + " elements");
      read_member(rr, f, keys[i]);
    });
  } else {
    r.fail_invalid_type(expecting);
  }
  out = std::move(f);
}

template <class F>
std::expected<F, std::string> from_json_text(std::string_view text) {
  auto r = json::read_text<F>(text);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

// ---- OpenAPI parameters ----

enum class Form { Text, Int64, Count, ListText };

// Describes one optional query parameter. A list has the same schema as text because a query
// string carries it as one comma-separated value. An empty description leaves the field out of the
// object.
json::Value parameter(std::string_view name, Form form, std::string_view description) {
  openapi::Schema schema;
  switch (form) {
    case Form::Text:
    case Form::ListText: schema = openapi::Schema::nullable(openapi::Schema::string()); break;
    case Form::Int64: schema = openapi::Schema::nullable(openapi::Schema::int64()); break;
    // The lower bound of zero fits uint64_t members, for which parse_int refuses a minus sign.
    case Form::Count:
      schema = openapi::Schema::nullable(openapi::Schema::integer());
      schema.minimum(0.0);
      break;
  }
  json::Object p;
  p.emplace("name", json::Value(name));
  p.emplace("in", json::Value("query"));
  p.emplace("required", json::Value(false));
  if (!description.empty()) p.emplace("description", json::Value(description));
  p.emplace("schema", schema.to_value());
  return json::Value(std::move(p));
}

}  // namespace

// Trims each piece and drops the empty ones, so "a, ,b" gives "a" and "b", and empty or blank text
// gives an empty list. An item cannot itself contain a comma in this form.
std::vector<std::string> split_csv(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    auto piece = tolvane_core::trim_white_space(text.substr(pos, comma - pos));
    if (!piece.empty()) out.emplace_back(piece);
    pos = comma + 1;
  }
  return out;
}

// Accepts null, an array of strings or one comma-separated string. Array items are taken as they
// are, without trimming or splitting, so the array form can carry an item that contains a comma or
// is empty.
void read_list_or_csv(json::Reader& r, std::vector<std::string>& out) {
  static constexpr std::string_view kEither = "data did not match any variant of untagged enum Either";
  if (r.read_null()) {
    out.clear();
    return;
  }
  json::Value v = r.read_value();
  if (v.is_array()) {
    // Collected aside, so that out is replaced only once the whole array has proved to be strings.
    std::vector<std::string> items;
    for (auto& e : v.as_array()) {
      if (!e.is_string()) r.fail(std::string(kEither));
      items.push_back(std::move(e.as_string()));
    }
    out = std::move(items);
    return;
  }
  if (v.is_string()) {
    out = split_csv(v.as_string());
    return;
  }
  r.fail(std::string(kEither));
}

// read_filter is local to this file; these overloads make it reachable by filter type. A filter
// that is to be read from JSON needs one here.
void read_json(json::Reader& r, ListRunsFilter& out) { read_filter(r, out); }
void read_json(json::Reader& r, EventFilter& out) { read_filter(r, out); }
void read_json(json::Reader& r, LogFilter& out) { read_filter(r, out); }

std::expected<ListRunsFilter, std::string> list_runs_filter_from_query(std::string_view q) {
  return from_query<ListRunsFilter>(q);
}
std::expected<ListTaskRunsFilter, std::string> task_runs_filter_from_query(std::string_view q) {
  return from_query<ListTaskRunsFilter>(q);
}
std::expected<EventFilter, std::string> event_filter_from_query(std::string_view q) {
  return from_query<EventFilter>(q);
}
std::expected<ArtifactFilter, std::string> artifact_filter_from_query(std::string_view q) {
  return from_query<ArtifactFilter>(q);
}
std::expected<LogFilter, std::string> log_filter_from_query(std::string_view q) {
  return from_query<LogFilter>(q);
}

std::expected<ListRunsFilter, std::string> list_runs_filter_from_json(std::string_view text) {
  return from_json_text<ListRunsFilter>(text);
}
std::expected<EventFilter, std::string> event_filter_from_json(std::string_view text) {
  return from_json_text<EventFilter>(text);
}
std::expected<LogFilter, std::string> log_filter_from_json(std::string_view text) {
  return from_json_text<LogFilter>(text);
}

// Names and order follow Table<ListRunsFilter>, but nothing enforces it: a key added only to the
// table is accepted yet undocumented, and one added only here is documented yet ignored by
// from_query. The form should also agree with the type of the member.
std::vector<json::Value> list_runs_parameters() {
  return {
      parameter("project", Form::Text, ""),
      parameter("group", Form::Text, "The resolved group: the one the flow declared, else its project."),
      parameter("flow", Form::Text, ""),
      parameter("flow_id", Form::Int64, ""),
      parameter("state_type", Form::Text, ""),
      parameter("state_name", Form::Text, ""),
      parameter("name", Form::Text, ""),
      parameter("tags", Form::ListText,
                "Tags the run must carry; a query string may pass them comma-separated."),
      parameter("params", Form::ListText,
                "`key=value` pairs the run's parameters must match (comma-separated in a query "
                "string).\nWithout a start bound, the search covers the last 30 days."),
      parameter("attributes", Form::ListText,
                "`key=value` pairs the run's attributes must match, as `params`."),
      parameter("start_after", Form::Int64,
                "Inclusive lower bound on the run's start time (or creation when never started), "
                "microseconds."),
      parameter("start_before", Form::Int64, ""),
      parameter("sort", Form::Text,
                "`created_desc` (default), `created_asc`, `start_desc`, `start_asc`, "
                "`duration_desc`, `duration_asc`, `name_asc`."),
      parameter("limit", Form::Count, ""),
      parameter("cursor", Form::Int64,
                "Keyset cursor: the id of the last run of the previous page (id-ordered sorts "
                "only)."),
      parameter("schedule_id", Form::Int64, ""),
      parameter("backfill_id", Form::Int64, ""),
      parameter("scheduled_after", Form::Int64,
                "Only runs with a scheduled time after this (upcoming lists)."),
  };
}

// Kept in step by hand with Table<ListTaskRunsFilter>, in the same way as the list above.
std::vector<json::Value> list_task_runs_parameters() {
  return {
      parameter("run_id", Form::Int64, ""),
      parameter("pass", Form::Int64, "Only task runs of this execution of the run's body."),
      parameter("project", Form::Text, ""),
      parameter("group", Form::Text, "The resolved group: the one the flow declared, else its project."),
      parameter("flow", Form::Text, ""),
      parameter("state_type", Form::Text, ""),
      parameter("state_name", Form::Text, ""),
      parameter("name", Form::Text, ""),
      parameter("start_after", Form::Int64, ""),
      parameter("start_before", Form::Int64, ""),
      parameter("limit", Form::Count, ""),
      parameter("cursor", Form::Int64, ""),
  };
}

}  // namespace tolvane_store::read
