/*
 * Checks values against schemas and returns either nothing, when they fit, or a message with the
 * first violation found. validate_parameters walks the required names, then the given parameters,
 * and hands each declared one to check, which calls itself for alternatives. That path is lenient:
 * texts that spell a number, integer or boolean count as such, but the value itself is not
 * converted here. check_answer takes a separate, strict path through the compiled JSON schema. The
 * functions share no state.
 */
#include "server/runs/validate.hpp"

#include <vector>

#include "core/json/schema.hpp"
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

// Whether a value fits a type name. Parameters come from command lines, forms and schedules as
// text, so a text that stands for a value of another type fits it: "7" is an integer and "yes"
// a boolean.
bool fits_type(std::string_view t, const json::Value& value) {
  // Null unless the value is a JSON string, so the text forms below are tried for strings alone.
  // The leniency runs one way: the number 7 does not fit "string".
  const std::string* s = value.if_string();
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

// Tries exact equality over the whole list first, then the text form. A number 3 does not match an
// allowed "3", since only a given string gets the second pass.
bool in_enum(const json::Array& allowed, const json::Value& value) {
  for (const auto& a : allowed)
    if (a == value) return true;
  if (value.is_string()) {
    // A text matches an allowed value written as JSON, without its quotes: "3" matches 3.
    for (const auto& a : allowed) {
      std::string t = json::to_string(a);
      std::size_t b = t.find_first_not_of('"');
      std::size_t e = t.find_last_not_of('"');
      // A text of quotes alone has no first other character, and substr would throw if started at
      // npos.
      std::string stripped = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
      if (stripped == value.as_string()) return true;
    }
  }
  return false;
}

}  // namespace

// Accepts surrounding white space, one sign, a decimal point and an exponent, as well as inf,
// infinity and nan in either case. A second sign is refused: "+-5" leaves "-5", which has no
// leading digit.
bool is_number_text(std::string_view s) {
  s = tolvane_core::trim_white_space(s);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  std::string lower = text::ascii_lower(s);
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  // Digits on both sides of the point share one count, so "5." and ".5" pass while "." fails.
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
  // Leftover characters refuse the text: "12px" stops at 2 of 4.
  return i == s.size();
}

bool is_integer_text(std::string_view s) { return text::parse_i64(tolvane_core::trim_white_space(s)).has_value(); }

// The first of anyOf, enum and type that is present in usable form decides alone, so a type beside
// an enum is not looked at. An empty or non-object schema accepts any value.
std::optional<std::string> check(std::string_view name, const json::Value& value, const json::Value& schema) {
  if (!nonempty_object(schema)) return std::nullopt;

  if (const json::Value* any = schema.find("anyOf"); any && any->is_array()) {
    // An alternative's own message is dropped; an empty list refuses every value.
    for (const auto& alt : any->as_array())
      if (!check(name, value, alt)) return std::nullopt;
    return "parameter " + name_of(name) + " does not match any allowed type";
  }

  if (const json::Value* en = schema.find("enum"); en && en->is_array()) {
    if (in_enum(en->as_array(), value)) return std::nullopt;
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
    if (!fits_type(ty->as_string(), value))
      return "parameter " + name_of(name) + " expects " + ty->as_string();
  }
  return std::nullopt;
}

std::optional<std::string> validate_parameters(const json::Value& schema, const json::Value& params) {
  // Stays null when the schema has no "properties" object; any given parameter is then refused as
  // undeclared.
  const json::Object* declared = nullptr;
  if (nonempty_object(schema)) {
    if (const json::Value* p = schema.find("properties"); p && p->is_object()) declared = &p->as_object();
    // Runs before the given parameters are looked at, so a missing one is reported ahead of an
    // undeclared or ill-typed one.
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
  auto compiled = tolvane_core::json_schema::Schema::compile(schema);
  if (!compiled) return answer_schema_refusal(compiled.error());
  auto misfit = compiled->check(answer, "input");
  if (!misfit) return std::nullopt;
  std::string text = "answer does not fit the question's schema: at " + misfit->path;
  // The rule is named only when there is one, giving for example: at input.tags[1], "type": and
  // then the reason.
  if (!misfit->rule.empty()) text += ", \"" + misfit->rule + "\"";
  return text + ": " + misfit->what;
}

std::string answer_schema_refusal(const tolvane_core::json_schema::SchemaError& e) {
  return "the question's schema is no valid JSON schema: " + e.to_string();
}

}  // namespace tolvane_server
