// Helpers for the record tests: the direct text form, the value-tree form, and the check that
// both carry the same content.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/json/parse.hpp"
#include "core/json/read.hpp"
#include "core/json/write.hpp"

namespace tolvane_core::testing_util {

// The id the model tests give their records.
inline constexpr const char* kId = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";

template <class T>
std::string direct(const T& v) {
  return json::write_to_string([&](json::Writer& w) { w.value(v); });
}

template <class T>
json::Value tree(const T& v) {
  return json::build_value([&](json::ValueBuilder& b) { b.value(v); });
}

// The direct text parsed into a value tree equals the value-tree form; returns the direct text.
template <class T>
std::string same_content(const T& v) {
  const std::string text = direct(v);
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  if (parsed) {
    EXPECT_EQ(*parsed, tree(v)) << text;
  }
  return text;
}

// The top-level keys of a direct text in their written order.
inline std::vector<std::string> key_order(const std::string& text) {
  auto c = json::parse_content(text);
  std::vector<std::string> keys;
  if (c)
    for (const auto& [k, _] : c->entries()) keys.push_back(k);
  return keys;
}

// The error text of reading T from text, or "<ok>".
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::read_text<T>(text);
  return r ? std::string("<ok>") : r.error().description();
}

// The error message (without position) of reading T from text, or "<ok>".
template <class T>
std::string read_message(std::string_view text) {
  auto r = json::read_text<T>(text);
  return r ? std::string("<ok>") : r.error().message();
}

}  // namespace tolvane_core::testing_util
