#include "server/runs/validate.hpp"

#include <vector>

#include "core/json/write.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "server/error.hpp"

namespace json = tolvane_core::json;
namespace text = tolvane_core::text;

namespace tolvane_server {

namespace {

bool nonempty_object(const json::Value& v) { return v.is_object() && v.size() > 0; }

std::string name_of(std::string_view n) { return text::debug_quote(n); }

// Whether a text stands for a value of another type: parameters come from command lines, forms
// and schedules as text, so "7" is an integer and "yes" a boolean there. Answers are JSON as sent.
enum class Texts { Accepted, Refused };

bool fits_type(std::string_view t, const json::Value& value, Texts texts) {
  const std::string* s = texts == Texts::Accepted ? value.if_string() : nullptr;
  if (t == "string") return value.is_string();
  if (t == "number") return value.is_number() || (s && is_number_text(*s));
  if (t == "integer") return value.is_integer() || (s && is_integer_text(*s));
  if (t == "boolean") {
    if (value.is_bool()) return true;
    if (s)
      for (const char* w : {"true", "false", "yes", "no", "1", "0"})
        if (text::iequals(*s, w)) return true;
    return false;
  }
  if (t == "object") return value.is_object();
  if (t == "array") return value.is_array();
  if (t == "null") return value.is_null();
  return true;  // a type name this subset does not know
}

// -1, 0 or 1 as a is below, equal to or above b; both are numbers. long double holds every 64-bit
// integer exactly, so an integer above 2^53 is not rounded onto its neighbour.
int compare_numbers(const json::Value& a, const json::Value& b) {
  if (a.is_int() && b.is_int()) return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
  auto wide = [](const json::Value& v) -> long double {
    if (v.is_int()) return static_cast<long double>(v.as_int());
    if (v.is_uint()) return static_cast<long double>(v.as_uint());
    double d = 0;
    v.get_f64(d);
    return d;
  };
  const long double x = wide(a), y = wide(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

// JSON equality, numbers by their value (1 equals 1.0).
bool same_json(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  return a == b;
}

bool in_enum(const json::Array& allowed, const json::Value& value, Texts texts) {
  for (const auto& a : allowed)
    if (texts == Texts::Accepted ? a == value : same_json(a, value)) return true;
  if (texts == Texts::Accepted && value.is_string()) {
    // A text matches an allowed value written as JSON, without its quotes: "3" matches 3.
    for (const auto& a : allowed) {
      std::string t = json::to_string(a);
      std::size_t b = t.find_first_not_of('"');
      std::size_t e = t.find_last_not_of('"');
      std::string stripped = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
      if (stripped == value.as_string()) return true;
    }
  }
  return false;
}

// ---- Answers ----

std::string_view json_type_of(const json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return "boolean";
  if (v.is_integer()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// The path of an object's member: `.key` for a key of letters, digits and underscores that does
// not start with a digit, else `["key"]` with the key as a JSON text.
std::string member_path(const std::string& path, const std::string& key) {
  bool plain = !key.empty() && !(key[0] >= '0' && key[0] <= '9');
  for (char c : key)
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  return plain ? path + "." + key : path + "[" + json::to_string(json::Value(key)) + "]";
}

std::string refusal(const std::string& path, std::string_view rule, const std::string& what) {
  return "answer does not fit the question's schema: at " + path + ", \"" + std::string(rule) + "\": " + what;
}

std::optional<std::string> check_answer_at(const std::string& path, const json::Value& value,
                                           const json::Value& schema);

std::optional<std::string> check_type(const std::string& path, const json::Value& value, const json::Value& ty) {
  std::vector<std::string_view> names;
  if (const std::string* one = ty.if_string()) names.push_back(*one);
  if (const json::Array* many = ty.if_array())
    for (const auto& n : *many)
      if (n.is_string()) names.push_back(n.as_string());
  if (names.empty()) return std::nullopt;
  for (auto n : names)
    if (fits_type(n, value, Texts::Refused)) return std::nullopt;
  std::string expected;
  for (auto n : names) expected += (expected.empty() ? "" : " or ") + std::string(n);
  return refusal(path, "type", "expects " + expected + ", got " + std::string(json_type_of(value)));
}

std::optional<std::string> check_bounds(const std::string& path, const json::Value& value, const json::Value& schema) {
  if (!value.is_number()) return std::nullopt;
  if (const json::Value* lo = schema.find("minimum"); lo && lo->is_number() && compare_numbers(value, *lo) < 0)
    return refusal(path, "minimum", json::to_string(value) + " is below the minimum " + json::to_string(*lo));
  if (const json::Value* hi = schema.find("maximum"); hi && hi->is_number() && compare_numbers(value, *hi) > 0)
    return refusal(path, "maximum", json::to_string(value) + " is above the maximum " + json::to_string(*hi));
  return std::nullopt;
}

std::optional<std::string> check_members(const std::string& path, const json::Object& members,
                                         const json::Value& schema) {
  if (const json::Value* req = schema.find("required"); req && req->is_array())
    for (const auto& r : req->as_array())
      if (r.is_string() && !members.contains(r.as_string()))
        return refusal(member_path(path, r.as_string()), "required", "is missing");
  if (const json::Value* props = schema.find("properties"); props && props->is_object())
    for (const auto& [key, sub] : props->as_object())
      if (auto it = members.find(key); it != members.end())
        if (auto m = check_answer_at(member_path(path, key), it->second, sub)) return m;
  return std::nullopt;
}

std::optional<std::string> check_items(const std::string& path, const json::Array& items, const json::Value& schema) {
  const json::Value* each = schema.find("items");
  if (!each || !each->is_object()) return std::nullopt;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (auto m = check_answer_at(path + "[" + std::to_string(i) + "]", items[i], *each)) return m;
  return std::nullopt;
}

// Same order as a parameter's check: "anyOf" decides alone; then "enum"; then "type"; then the
// bounds of a number, the members of an object and the items of an array.
std::optional<std::string> check_answer_at(const std::string& path, const json::Value& value,
                                           const json::Value& schema) {
  if (!nonempty_object(schema)) return std::nullopt;
  if (const json::Value* any = schema.find("anyOf"); any && any->is_array()) {
    for (const auto& alt : any->as_array())
      if (!check_answer_at(path, value, alt)) return std::nullopt;
    return refusal(path, "anyOf", "matches none of the allowed schemas");
  }
  if (const json::Value* en = schema.find("enum"); en && en->is_array())
    if (!in_enum(en->as_array(), value, Texts::Refused))
      return refusal(path, "enum", "must be one of " + json::to_string(*en));
  if (const json::Value* ty = schema.find("type"))
    if (auto m = check_type(path, value, *ty)) return m;
  if (auto m = check_bounds(path, value, schema)) return m;
  if (const json::Object* members = value.if_object())
    if (auto m = check_members(path, *members, schema)) return m;
  if (const json::Array* items = value.if_array())
    if (auto m = check_items(path, *items, schema)) return m;
  return std::nullopt;
}

}  // namespace

bool is_number_text(std::string_view s) {
  s = tolvane_core::trim_white_space(s);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  std::string lower = text::ascii_lower(s);
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  std::size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

bool is_integer_text(std::string_view s) { return text::parse_i64(tolvane_core::trim_white_space(s)).has_value(); }

std::optional<std::string> check(std::string_view name, const json::Value& value, const json::Value& schema) {
  if (!nonempty_object(schema)) return std::nullopt;

  if (const json::Value* any = schema.find("anyOf"); any && any->is_array()) {
    for (const auto& alt : any->as_array())
      if (!check(name, value, alt)) return std::nullopt;
    return "parameter " + name_of(name) + " does not match any allowed type";
  }

  if (const json::Value* en = schema.find("enum"); en && en->is_array()) {
    if (in_enum(en->as_array(), value, Texts::Accepted)) return std::nullopt;
    std::string list = "[";
    bool first = true;
    for (const auto& allowed : en->as_array()) {
      if (!first) list += ", ";
      first = false;
      list += debug_value(allowed);
    }
    list += "]";
    return "parameter " + name_of(name) + " must be one of " + list;
  }

  if (const json::Value* ty = schema.find("type"); ty && ty->is_string()) {
    if (!fits_type(ty->as_string(), value, Texts::Accepted))
      return "parameter " + name_of(name) + " expects " + ty->as_string();
  }
  return std::nullopt;
}

std::optional<std::string> validate_parameters(const json::Value& schema, const json::Value& params) {
  const json::Object* declared = nullptr;
  if (nonempty_object(schema)) {
    if (const json::Value* p = schema.find("properties"); p && p->is_object()) declared = &p->as_object();
    if (const json::Value* req = schema.find("required"); req && req->is_array()) {
      for (const auto& r : req->as_array()) {
        if (!r.is_string()) continue;
        if (!params.find(r.as_string())) return "parameter " + name_of(r.as_string()) + " is required";
      }
    }
  }
  if (const json::Object* ps = params.if_object()) {
    for (const auto& [key, value] : *ps) {
      if (!declared) return "parameter " + name_of(key) + " is not declared by the flow";
      auto it = declared->find(key);
      if (it == declared->end()) return "parameter " + name_of(key) + " is not declared by the flow";
      if (auto m = check(key, value, it->second)) return m;
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_answer(const json::Value& schema, const json::Value& answer) {
  return check_answer_at("input", answer, schema);
}

}  // namespace tolvane_server
