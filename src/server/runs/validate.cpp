#include "server/runs/validate.hpp"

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
    for (const auto& allowed : en->as_array())
      if (allowed == value) return std::nullopt;
    if (value.is_string()) {
      for (const auto& allowed : en->as_array()) {
        std::string t = json::to_string(allowed);
        std::size_t b = t.find_first_not_of('"');
        std::size_t e = t.find_last_not_of('"');
        std::string stripped = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
        if (stripped == value.as_string()) return std::nullopt;
      }
    }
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
    const std::string& t = ty->as_string();
    bool ok = true;
    const std::string* s = value.if_string();
    if (t == "string") {
      ok = s != nullptr;
    } else if (t == "number") {
      ok = value.is_number() || (s && is_number_text(*s));
    } else if (t == "integer") {
      ok = value.is_integer() || (s && is_integer_text(*s));
    } else if (t == "boolean") {
      ok = value.is_bool();
      if (s)
        for (const char* w : {"true", "false", "yes", "no", "1", "0"}) ok = ok || text::iequals(*s, w);
    } else if (t == "object") {
      ok = value.is_object();
    } else if (t == "array") {
      ok = value.is_array();
    } else if (t == "null") {
      ok = value.is_null();
    }
    if (!ok) return "parameter " + name_of(name) + " expects " + t;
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

}  // namespace tolvane_server
