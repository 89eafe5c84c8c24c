// Readers of the query strings of the run endpoints: named text and integer values with the
// frame's plain-text refusal ("Failed to deserialize query string: ..."), naming the field.
#pragma once

#include <charconv>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/extract.hpp"

namespace tolvane_server::api::query {

inline std::optional<std::string> text(const http::QueryPairs& q, std::string_view name) {
  for (const auto& [k, v] : q)
    if (k == name) return v;
  return std::nullopt;
}

// A signed 64-bit decimal with an optional sign; the refusal names the field and the fault.
inline std::expected<std::optional<std::int64_t>, http::Response> i64(const http::QueryPairs& q,
                                                                      std::string_view name) {
  auto t = text(q, name);
  if (!t) return std::optional<std::int64_t>{};
  std::string_view s = *t;
  auto refuse = [&](std::string_view why) {
    return std::unexpected(http::refuse_query("field `" + std::string(name) + "`: " + std::string(why)));
  };
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return refuse("invalid digit found in string");
  }
  if (s.empty()) return refuse("cannot parse integer from empty string");
  for (char c : s)
    if (c < '0' || c > '9') return refuse("invalid digit found in string");
  std::string digits = negative ? "-" + std::string(s) : std::string(s);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc{} || p != digits.data() + digits.size())
    return refuse(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  return std::optional<std::int64_t>(v);
}

inline http::Response missing(std::string_view name) {
  return http::refuse_query("missing field `" + std::string(name) + "`");
}

}  // namespace tolvane_server::api::query
