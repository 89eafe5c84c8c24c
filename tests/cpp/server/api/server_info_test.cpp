// GET /api/health and GET /api/server against a real server, and the address-dependent parts of
// the server information (url, exposed) on a state bound elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include "flows_fixture.hpp"
#include "server/api/server_info.hpp"

namespace flows_test {
namespace {

using ServerInfo = ApiTest;

// The body is compared as one text, which fixes the key order and shows that unset values are
// written as null instead of being left out.
TEST_F(ServerInfo, AnswersItsFifteenKeysInOrder) {
  serve();
  auto r = get("/api/server");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  const std::string port = std::to_string(server->addr().port);
  // The server runs inside the test process, so the expected pid is the test's own, while port and
  // start time are read from the running server.
  const std::string expected = R"({"version":"3.3.1","home":)" + json::quoted(home.path.string()) +
                               R"(,"pid":)" + std::to_string(::getpid()) + R"(,"started_at":)" +
                               std::to_string(state->started_at) + R"(,"url":"http://127.0.0.1:)" + port +
                               R"(","base_path":"","title":"tolvane","served_dir":null,"engines":[],"queued":0,)"
                               R"("stream_seq":0,"auth":false,"exposed":false,"token_file":null,"paused":null})";
  EXPECT_EQ(r.body, expected);

  // One published event moves stream_seq from 0 to 1.
  state->stream.publish("run.updated", "1", json::Value::object());
  state->set_title("Ops");
  {
    // The lock guards queued and engines against the server's threads; the block ends it before
    // the next request is sent.
    std::lock_guard lk(pool->mu);
    pool->queued = 3;
    pool->engines = {parse(R"({"id": "e1", "pid": 12, "current_run": null})")};
  }
  // This record is what the answer shows under "paused", which was null in the first answer.
  schedules->global = parse(R"({"since": 5, "reason": "maintenance", "until": null, "suppress_rules": false})");
  auto v = parse(get("/api/server").body).as_object();
  EXPECT_EQ(v.at("stream_seq").as_int(), 1);
  EXPECT_EQ(v.at("title").as_string(), "Ops");
  EXPECT_EQ(v.at("queued").as_int(), 3);
  EXPECT_EQ(v.at("engines").as_array().size(), 1u);
  EXPECT_EQ(v.at("paused").as_object().at("reason").as_string(), "maintenance");
}

TEST_F(ServerInfo, HealthNeedsNoTokenButServerInformationDoes) {
  serve([](ServeConfig& c) {
    c.token = "s3cret";
    c.served_dir = "/srv/flows";
    c.base_path = "/tools";
  });
  auto h = get("/tools/api/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, R"({"ok":true})");
  EXPECT_EQ(h.header("content-type"), "application/json");
  // Same server, no Authorization header: health answered 200 above, this one is refused.
  EXPECT_EQ(get("/tools/api/server").status, 401);

  auto ok = call("GET", "/tools/api/server", "", {"Host: 127.0.0.1", "Authorization: Bearer s3cret"});
  ASSERT_EQ(ok.status, 200);
  auto v = parse(ok.body).as_object();
  EXPECT_TRUE(v.at("auth").as_bool());
  // Not exposed: the address is loopback and a token is set.
  EXPECT_FALSE(v.at("exposed").as_bool());
  EXPECT_EQ(v.at("served_dir").as_string(), "/srv/flows");
  EXPECT_EQ(v.at("base_path").as_string(), "/tools");
  EXPECT_EQ(v.at("url").as_string(), "http://127.0.0.1:" + std::to_string(server->addr().port) + "/tools");
}

TEST(ServerInfoAddress, UrlAndExposureFollowTheBoundAddress) {
  struct Case {
    std::string ip;
    std::optional<std::string> token;
    std::string base_path;
    std::string url;
    bool exposed;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", std::nullopt, "", "http://127.0.0.1:4200", true},
      {"0.0.0.0", std::nullopt, "/tools", "http://127.0.0.1:4200/tools", true},
      {"10.1.2.3", "t", "", "http://10.1.2.3:4200", false},
      {"127.0.0.9", std::nullopt, "", "http://127.0.0.9:4200", false},
      {"::1", std::nullopt, "", "http://[::1]:4200", false},
      {"::", std::nullopt, "", "http://[::1]:4200", true},
  };
  for (const auto& c : cases) {
    ServeConfig cfg;
    cfg.home = "/h";
    cfg.token = c.token;
    cfg.base_path = c.base_path;
    // No server is started and the store is null; the state is handed its bound address directly,
    // so addresses this machine does not have can be tried.
    AppState st(cfg, nullptr, BoundAddr{c.ip, 4200});
    auto v = json::parse(api::server_info_json(st))->as_object();
    EXPECT_EQ(v.at("url").as_string(), c.url) << c.ip;
    EXPECT_EQ(v.at("exposed").as_bool(), c.exposed) << c.ip;
    EXPECT_EQ(v.at("auth").as_bool(), c.token.has_value()) << c.ip;
  }
}

// The byte 0xFF never occurs in UTF-8, yet a Linux path may hold it. It is shown as U+FFFD, the
// three bytes EF BF BD, so the answer stays valid JSON.
TEST(ServerInfoAddress, HomeWithInvalidUtf8IsShownReplaced) {
  ServeConfig cfg;
  cfg.home = "/h/\xff";
  AppState st(cfg, nullptr, BoundAddr{"127.0.0.1", 1});
  EXPECT_EQ(json::parse(api::server_info_json(st))->as_object().at("home").as_string(), "/h/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace flows_test
