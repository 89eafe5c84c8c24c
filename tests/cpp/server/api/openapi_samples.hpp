// Real answers of a started server, collected by the OpenApiSamples* tests for the npm validators
// (tests/openapi/check.mjs), with the JSON request body that was sent where there was one. Every test of the program adds to one list; each test that collects
// rewrites the file named by TOLVANE_OPENAPI_OUT with the document and every answer so far, so
// the file is complete after the last of them, whichever of them a filter runs.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "server/api/openapi_doc.hpp"

namespace openapi_samples {

struct Sample {
  std::string method, path, target, status, body;
  std::string request;  // the JSON body sent, or empty
};

inline std::vector<Sample>& all() {
  static std::vector<Sample> samples;
  return samples;
}

// Records one answer under its documented route; the status must be the expected one. `request` is
// the JSON body that was sent, checked against the documented request body too.
inline void add(const std::string& method, const std::string& path, const std::string& target, int want,
                int status, const std::string& body, const std::string& request = {}) {
  EXPECT_EQ(status, want) << method << ' ' << target << ": " << body;
  if (status == want) all().push_back({method, path, target, std::to_string(status), body, request});
}

// An answer of the operation `method` `path` with `status`: the served document lists that
// status among the operation's responses.
inline void expect_documented(const std::string& method, const std::string& path, int status) {
  static const auto doc = tolvane_core::json::parse(tolvane_server::api::openapi_doc::served());
  ASSERT_TRUE(doc);
  std::string m = method;
  for (auto& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto* paths = doc->find("paths");
  const auto* op = paths && paths->find(path) ? paths->find(path)->find(m) : nullptr;
  const auto* responses = op ? op->find("responses") : nullptr;
  ASSERT_TRUE(responses) << method << " " << path;
  EXPECT_TRUE(responses->find(std::to_string(status))) << method << " " << path << " answered " << status;
}

// Writes the file; false when TOLVANE_OPENAPI_OUT is not set.
inline bool write() {
  const char* out = std::getenv("TOLVANE_OPENAPI_OUT");
  if (!out || !*out) return false;
  namespace json = tolvane_core::json;
  std::string text = json::write_to_string([&](json::Writer& w) {
    w.begin_object();
    w.key("document");
    w.raw_value(tolvane_server::api::openapi_doc::served());
    w.key("samples");
    w.begin_array();
    for (const auto& s : all()) {
      w.begin_object();
      w.field("method", s.method);
      w.field("path", s.path);
      w.field("target", s.target);
      w.field("status", s.status);
      w.key("body");
      w.raw_value(s.body);
      if (!s.request.empty()) {
        w.key("request");
        w.raw_value(s.request);
      }
      w.end_object();
    }
    w.end_array();
    w.end_object();
  });
  std::ofstream(out) << text;
  return true;
}

}  // namespace openapi_samples
