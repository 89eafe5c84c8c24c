// The route table's match of a request's method and path, and the JSON content types a body may
// carry: what a path's segments and parameters give, the answers of a path or method that is not
// there, and the spellings of a JSON media type that are taken.
#include <gtest/gtest.h>

#include "server/http/pipeline.hpp"
#include "server/http/router.hpp"

namespace http = tolvane_server::http;

namespace {

http::RouteTable table() {
  http::RouteTable t;
  auto none = [](http::RequestPtr, http::Responder) {};
  t.add("GET", "/api/runs", none);
  t.add("POST", "/api/runs", none);
  t.add("GET", "/api/runs/{id}", none);
  t.add("POST", "/api/runs/{id}/set_state", none);
  t.add("GET", "/api/flows/{project}/{name}", none);
  t.add("GET", "/api/trailing/", none);
  t.add("GET", "/a/{p1}/{p2}/{p3}/{p4}/{p5}/{p6}/{p7}/{p8}", none);
  return t;
}

std::string params_of(const http::Match& m) {
  std::string out;
  for (const auto& [k, v] : m.params) out += k + "=" + v + ";";
  for (const auto& [k, v] : m.int_params) out += k + "#" + std::to_string(v) + ";";
  return out;
}

}  // namespace

TEST(RouteMatch, SegmentsParametersAndRefusals) {
  const auto t = table();
  using K = http::Match::Kind;
  struct Case {
    const char* method;
    const char* path;
    K kind;
    const char* params;
  } cases[] = {
      {"GET", "/api/runs", K::Found, ""},
      {"POST", "/api/runs", K::Found, ""},
      {"GET", "api/runs", K::Found, ""},  // the leading slash is optional
      {"GET", "/api/runs/", K::NotFound, ""},
      {"GET", "/api/runs/42", K::Found, "id=42;id#42;"},
      {"POST", "/api/runs/42/set_state", K::Found, "id=42;id#42;"},
      {"GET", "/api/flows/p%20x/n", K::Found, "project=p x;name=n;"},
      {"GET", "/api/flows/p//n", K::NotFound, ""},  // an empty segment is no parameter
      {"GET", "/api/trailing/", K::Found, ""},
      {"GET", "/api/trailing", K::NotFound, ""},
      {"GET", "/", K::NotFound, ""},
      {"GET", "", K::NotFound, ""},
      {"GET", "/api/runs/42/set_state", K::MethodNotAllowed, ""},
      {"DELETE", "/api/runs", K::MethodNotAllowed, ""},
      {"HEAD", "/api/runs/7", K::Found, "id=7;id#7;"},
      // More parameters than are kept inline, each in its place.
      {"GET", "/a/1/2/3/4/5/6/7/8", K::Found, "p1=1;p2=2;p3=3;p4=4;p5=5;p6=6;p7=7;p8=8;"},
      {"GET", "/a/1/2/3/4/5/6/7", K::NotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = t.match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind);
    if (c.kind == K::Found) {
      EXPECT_EQ(params_of(m), c.params);
    }
  }
  EXPECT_EQ(t.match("DELETE", "/api/runs").allow, "GET,HEAD,POST");
  auto bad = t.match("GET", "/api/runs/x1");
  EXPECT_EQ(bad.kind, K::BadParam);
  EXPECT_EQ(bad.refusal.status, 400);
}

TEST(RouteMatch, JsonContentTypes) {
  struct Case {
    const char* value;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"  application/json  ;x", true},
      {"application/problem+json", true},
      {"APPLICATION/Merge-Patch+JSON", true},
      {"application/+json", true},
      {"application/jsonx", false},
      {"application/json+", false},
      {"text/json", false},
      {"text/plain", false},
      {"application/", false},
      {"+json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::is_json_content_type(c.value), c.json) << c.value;
}
