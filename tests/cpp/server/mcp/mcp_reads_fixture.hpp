// The read-only MCP tools called directly on a real server's state: records are put in with
// plain SQL (or the server's own operations), answers are checked as JSON values.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "reads_fixture.hpp"
#include "server/mcp/tool.hpp"

namespace mcp_reads_test {

namespace json = tolvane_core::json;
namespace mcp = tolvane_server::mcp;

class McpReads : public reads_test::ReadsServer {
 protected:
  mcp::ToolResult call(mcp::ToolFn tool, std::string_view args = "{}") {
    auto a = json::parse(args);
    EXPECT_TRUE(a) << args;
    mcp::ToolCall c;
    c.state = server->state();
    c.args = a ? *a : json::Value::object();
    return tool(c);
  }
  // The answer of a call that must succeed.
  json::Value ok(mcp::ToolFn tool, std::string_view args = "{}") {
    auto r = call(tool, args);
    EXPECT_TRUE(r) << args << ": " << (r ? "" : r.error().text);
    return r ? *r : json::Value();
  }
  // The message of a call that must fail.
  std::string fail(mcp::ToolFn tool, std::string_view args = "{}") {
    auto r = call(tool, args);
    EXPECT_FALSE(r) << args << ": " << (r ? r->dump() : "");
    if (r) return "";
    EXPECT_EQ(r.error().kind, mcp::ToolError::Kind::Message);
    return r.error().text;
  }

  int64_t flow_in(const std::string& project, const std::string& name, const std::string& columns = "",
                  const std::string& values = "") {
    return sql("INSERT INTO flow (external_id, project, name, module, source_dir, created_at, last_seen_at" + columns +
               ") VALUES (randomblob(16), '" + project + "', '" + name + "', 'mod', '/src', 1, 2" + values + ")");
  }
};

// The values under `key` of each element of an array.
inline std::vector<int64_t> ints(const json::Value* array, std::string_view key = "id") {
  std::vector<int64_t> out;
  if (array && array->is_array())
    for (const auto& e : array->as_array())
      if (const auto* v = e.find(key); v && v->is_int()) out.push_back(v->as_int());
  return out;
}
inline std::vector<std::string> texts(const json::Value* array, std::string_view key) {
  std::vector<std::string> out;
  if (array && array->is_array())
    for (const auto& e : array->as_array())
      if (const auto* v = e.find(key); v && v->is_string()) out.push_back(v->as_string());
  return out;
}
// The keys of an object, in order.
inline std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_object())
    for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

}  // namespace mcp_reads_test
