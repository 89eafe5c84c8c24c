// Calling MCP tool bodies directly in tests: a call from a named client (optionally signed in)
// with arguments given as JSON text, and the answer or the failure text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "server/mcp/tool.hpp"

namespace mcp_test {

namespace json = tolvane_core::json;
namespace mcp = tolvane_server::mcp;

struct Caller {
  std::shared_ptr<tolvane_server::AppState> state;
  std::string client = "chat-desktop";
  std::optional<std::string> user;

  mcp::ToolResult call(mcp::ToolFn fn, std::string_view args) const {
    mcp::ToolCall c;
    c.state = state;
    c.client = client;
    c.user = user;
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed && parsed->is_object()) << args;
    if (parsed && parsed->is_object()) c.args = std::move(*parsed);
    return fn(c);
  }

  // The answer of a call that must succeed (null after a reported failure).
  json::Value ok(mcp::ToolFn fn, std::string_view args) const {
    auto r = call(fn, args);
    EXPECT_TRUE(r.has_value()) << args << ": " << (r ? "" : r.error().text);
    return r ? std::move(*r) : json::Value(nullptr);
  }

  // The message of a call that must fail with a message.
  std::string fail(mcp::ToolFn fn, std::string_view args) const {
    auto r = call(fn, args);
    EXPECT_FALSE(r.has_value()) << args << " answered " << (r ? json::to_string(*r) : "");
    if (r) return {};
    EXPECT_EQ(r.error().kind, mcp::ToolError::Kind::Message);
    return r.error().text;
  }
};

inline const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value missing;
  const json::Value* f = v.find(key);
  EXPECT_NE(f, nullptr) << "no key " << key << " in " << json::to_string(v);
  return f ? *f : missing;
}

inline std::string keys(const json::Value& v) {
  std::string out;
  if (const auto* o = v.if_object())
    for (const auto& [k, _] : *o) out += (out.empty() ? "" : ",") + k;
  return out;
}

}  // namespace mcp_test
