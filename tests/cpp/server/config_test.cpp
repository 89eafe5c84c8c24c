// ServeConfig reading and the start-up checks of its values.
#include <gtest/gtest.h>

#include "server/api/router.hpp"
#include "server/base_path.hpp"
#include "server/config.hpp"
#include "server/custom.hpp"

using namespace tolvane_server;

// Only home is required. Each default is spelled out here, so changing one in the reader breaks
// this test and has to be done on purpose.
TEST(ServeConfigRead, DefaultsFromHomeAlone) {
  auto c = read_serve_config(R"({"home": "/h"})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->home, "/h");
  EXPECT_EQ(c->host, "127.0.0.1");
  EXPECT_EQ(c->port, 4200);
  EXPECT_EQ(c->python, "python3");
  EXPECT_EQ(c->max_engines, 1u);
  EXPECT_EQ(c->engine_max_runs, 100u);
  EXPECT_EQ(c->cancel_grace_secs, 10u);
  EXPECT_EQ(c->heartbeat_secs, 5u);
  EXPECT_EQ(c->crash_retries_default, 5);
  EXPECT_EQ(c->retain_days, 30);
  EXPECT_EQ(c->retain_runs_days, 0);
  EXPECT_EQ(c->retain_failed_runs_days, 0);
  EXPECT_EQ(c->keep_last_runs_per_flow, 10);
  EXPECT_EQ(c->backup_every, 0);
  EXPECT_EQ(c->backup_keep, 7);
  EXPECT_EQ(c->retain_checkpoints_days, 7);
  EXPECT_EQ(c->catchup_default, "skip");
  EXPECT_EQ(c->auth_scope, "api");
  EXPECT_EQ(c->base_path, "");
  EXPECT_EQ(c->head_timeout_secs, 30u);
  EXPECT_EQ(c->keepalive_timeout_secs, 60u);
  EXPECT_EQ(c->body_timeout_secs, 30u);
  EXPECT_TRUE(c->custom_routes.empty() && c->live_flows.empty() && c->allowed_hosts.empty());
  EXPECT_TRUE(c->resources.empty() && c->sources.empty());
  // An optional inside a chain of || counts as true as soon as it is set, whatever it holds. One
  // stray default makes the whole line fail, without telling which field it was.
  EXPECT_FALSE(c->token || c->socket || c->email || c->title || c->retention_interval_secs ||
               c->auth_cookie || c->login_url || c->token_file || c->public_url || c->open_browser);
  EXPECT_FALSE(c->fast_crash_rerun || c->allow_unauthenticated || c->mcp_read_only || c->metrics_public);
}

// Null for an optional field means the same as leaving it out. A key repeated inside a map such as
// sources or resources is allowed and the later entry wins, so gpu ends as 1.5, while a repeated
// field of the config itself is refused in the next test. A negative retain_days is read as it is.
TEST(ServeConfigRead, NestedRecordsAndNulls) {
  auto c = read_serve_config(R"({"home":"/h","token":null,"retention_interval_secs":null,
    "enable_auth":{"any":[1,2]},"email":{"host":"smtp","from":"a@b"},
    "sources":{"server.port":{"source":"flag"},"x":{"source":"toml","name":"f"},"x":{"source":"flag"}},
    "custom_routes":[{"id":3,"method":"get","path":"/hooks/{x}"}],"resources":{"gpu":2,"gpu":1.5},
    "retain_days":-3})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->token);
  EXPECT_FALSE(c->retention_interval_secs);
  // Stops here when the record is absent, as the lines below read through it.
  ASSERT_TRUE(c->email);
  // The email record gives only host and from; port and tls are filled with the defaults of the
  // nested record.
  EXPECT_EQ(c->email->port, 587);
  EXPECT_EQ(c->email->tls, "starttls");
  EXPECT_FALSE(c->email->username || c->email->password);
  EXPECT_EQ(c->sources.at("server.port").source, "flag");
  EXPECT_FALSE(c->sources.at("server.port").name);
  EXPECT_EQ(c->sources.at("x").source, "flag");  // last one wins inside a map
  ASSERT_EQ(c->custom_routes.size(), 1u);
  // The method keeps the case it was written in; reading does not turn it into capitals.
  EXPECT_EQ(c->custom_routes[0].method, "get");
  EXPECT_FALSE(c->custom_routes[0].source);
  EXPECT_EQ(c->resources.at("gpu"), 1.5);
  EXPECT_EQ(c->retain_days, -3);

  // A config may also be an array, whose elements fill the fields by position: home, host, port.
  // Fields past the end of the array take their defaults.
  auto arr = read_serve_config(R"(["/h", "0.0.0.0", 80])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->host, "0.0.0.0");
  EXPECT_EQ(arr->port, 80);
  EXPECT_EQ(arr->python, "python3");
}

// A repeated field is refused even when both values agree. Null is refused for host because that
// field is a plain string, not an optional. 70000 is more than the 65535 a 16-bit port can hold.
// The text for the empty array includes the number of fields, so it is tied to the size of the
// config.
TEST(ServeConfigRead, Refusals) {
  struct Case {
    const char* text;
    // Only the beginning of the message, since the position in the text follows it. The broken
    // JSON in the last case has an empty beginning, which fits any message, so there only the
    // refusal and its position are checked.
    const char* starts;
  };
  const Case cases[] = {
      {"{}", "missing field `home`"},
      {R"({"home":"/h","port":1,"port":1})", "duplicate field `port`"},
      {R"({"home":"/h","host":null})", "invalid type: null, expected a string"},
      {R"({"home":"/h","port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"home":"/h","max_engines":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"home":"/h","email":{"host":"x"}})", "missing field `from`"},
      {R"({"home":"/h","sources":{"a":{"name":"n"}}})", "missing field `source`"},
      {"[]", "invalid length 0, expected struct ServeConfig with 47 elements"},
      {"5", "invalid type: integer `5`, expected struct ServeConfig"},
      {R"({"home":"/h",})", ""},
  };
  for (const auto& k : cases) {
    auto c = read_serve_config(k.text);
    ASSERT_FALSE(c) << k.text;
    EXPECT_TRUE(c.error().starts_with(k.starts)) << k.text << " -> " << c.error();
    EXPECT_NE(c.error().find(" at line "), std::string::npos) << c.error();
  }
}

// These checks return a message when they object and nothing when the value is fine, so
// EXPECT_FALSE means accepted. The scope is compared with its case, so "API" is refused.
TEST(StartupChecks, ScopeCookieLoginHosts) {
  EXPECT_FALSE(check_auth_scope("api", false));
  EXPECT_FALSE(check_auth_scope("all", true));
  EXPECT_EQ(check_auth_scope("API", true), "invalid auth_scope \"API\": expected \"api\" or \"all\"");
  EXPECT_EQ(check_auth_scope("all", false),
            "auth_scope = \"all\" requires enable_auth and a registered authenticator");

  EXPECT_EQ(check_auth_cookie("tolvane_token"),
            "auth_cookie cannot be \"tolvane_token\": that cookie holds the API token");
  EXPECT_EQ(check_auth_cookie(""), "invalid auth_cookie \"\": expected a cookie name");
  EXPECT_EQ(check_auth_cookie("a b"), "invalid auth_cookie \"a b\": expected a cookie name");
  EXPECT_FALSE(check_auth_cookie("session_id"));

  for (const char* ok : {"/login", "/", "HTTPS://idp.example/x", "http://a"})
    EXPECT_FALSE(check_login_url(ok)) << ok;
  // Browsers read a backslash in this place as a slash, so the path would lead to another host
  // just as "//evil" does. It stands apart from the loop below because the message escapes the
  // backslash, and pasting in the raw text would not match.
  EXPECT_EQ(check_login_url("/\\evil"),
            "invalid login_url \"/\\\\evil\": expected an http or https URL, or a path starting with /");
  for (const char* bad : {"//evil", "http://", "http:///x", "ftp://a", "/a b", ""})
    EXPECT_EQ(check_login_url(bad), "invalid login_url \"" + std::string(bad) +
                                        "\": expected an http or https URL, or a path starting with /")
        << bad;

  // Blanks around the name and capital letters are tolerated, and an IPv6 address is written in
  // brackets.
  for (const char* ok : {"  Example.Test ", "[::1]", "10.0.0.1", "a-b.c"})
    EXPECT_FALSE(check_allowed_host(ok)) << ok;
  for (const char* bad : {"example.test:80", "http://x", "", "a..b", "a_b", "x."})
    EXPECT_EQ(check_allowed_host(bad),
              "invalid allowed_hosts entry \"" + std::string(bad) +
                  "\": expected a host name or an IP address, without a scheme, port, or path")
        << bad;
}

TEST(StartupChecks, BasePath) {
  // An empty base path is valid. Otherwise each segment follows a slash and is neither empty, "."
  // nor "..".
  for (const char* ok : {"", "/a", "/a/b-c.d_e~f"}) EXPECT_FALSE(base_path::validate(ok)) << ok;
  // The lone slash and the trailing slash are refused, not trimmed. The percent sign is not
  // allowed either, so a blank cannot be brought in as %20.
  for (const char* bad : {"/", "a", "/a/", "/a//b", "/./a", "/a/..", "/a b", "/a%20b"})
    EXPECT_EQ(base_path::validate(bad),
              "invalid base path \"" + std::string(bad) + "\": expected \"\" or /segment[/segment...]")
        << bad;
}

TEST(StartupChecks, CustomRouteConflicts) {
  // Every route gets the same id, so a pair that passes shows that routes are told apart by method
  // and path, not by id.
  auto spec = [](std::string m, std::string p) { return RouteSpec{1, std::move(m), std::move(p), {}}; };
  // Runs against the real list of built-in paths, so the collisions below depend on routes the
  // server has.
  auto check_conflicts = [](const std::vector<RouteSpec>& specs) {
    return custom::check_conflicts(specs, api::builtin_paths());
  };
  EXPECT_EQ(check_conflicts({spec("POST", "/api/runs/{run}")}),
            "custom route POST /api/runs/{run} collides with the built-in tolvane route /api/runs/{run}");
  // Parameter names, a trailing slash and the case of the method make no difference: both routes
  // come down to GET /hooks/{}. The message quotes the second one as it was written.
  EXPECT_EQ(check_conflicts({spec("GET", "/hooks/{a}"), spec("get", "/hooks/{b}/")}),
            "custom route get /hooks/{b}/ is registered twice");
  EXPECT_EQ(check_conflicts({spec("GET", "hooks")}), "custom route path \"hooks\" must start with '/'");
  // This path also lacks its leading slash, yet the collision is what gets reported, so that check
  // comes before the one for the slash.
  EXPECT_EQ(check_conflicts({spec("GET", "api/health")}),
            "custom route GET api/health collides with the built-in tolvane route api/health");
  EXPECT_FALSE(check_conflicts({spec("GET", "/hooks/{a}"), spec("POST", "/hooks/{a}"),
                                spec("OPTIONS", "/only")}));
  // Runs of slashes shrink to one, the last slash goes and the parameter loses its name, which
  // leaves /a/{}.
  EXPECT_EQ(custom::normalize("//a///{x}/"), "/a/{}");
  EXPECT_EQ(custom::normalize(""), "/");
}
