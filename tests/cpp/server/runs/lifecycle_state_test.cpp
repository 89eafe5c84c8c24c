/*
 * Checks what AppState reports about itself and what it writes for an event, without moving a run
 * between states. The first three tests build their own AppState through make(), over the
 * fixture's store and home directory, and compare its discovery JSON, discovery file and accessors
 * with fixed expectations. The last one uses the fixture's state instead: it records events and
 * reads the stored rows back with SQL.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lifecycle_fixture.hpp"

namespace lifecycle_test {
namespace {

class LifecycleState : public LifecycleTest {
 protected:
  // Leaves set_self() to the caller, so a fresh state has an empty self_ref(); AccessorsAndTitle
  // relies on that.
  std::shared_ptr<AppState> make(BoundAddr a, std::optional<std::string> token = std::nullopt,
                                 std::string base = "") {
    ServeConfig cfg;
    cfg.home = home.path().string();
    cfg.version = "3.3.1";
    cfg.token = std::move(token);
    cfg.base_path = std::move(base);
    return std::make_shared<AppState>(cfg, store, std::move(a));
  }
};

TEST_F(LifecycleState, PublicUrlAndExposure) {
  struct Case {
    BoundAddr addr;
    std::optional<std::string> token;
    std::string base;
    std::string url;
    bool exposed;
  };
  const std::vector<Case> cases = {
      {{"0.0.0.0", 4200}, std::nullopt, "/orch", "http://127.0.0.1:4200/orch", true},
      {{"0.0.0.0", 4200}, "t", "", "http://127.0.0.1:4200", false},
      {{"::", 4300}, std::nullopt, "", "http://[::1]:4300", true},
      {{"::1", 4300}, std::nullopt, "", "http://[::1]:4300", false},
      {{"192.168.1.5", 80}, "t", "", "http://192.168.1.5:80", false},
      {{"127.0.0.2", 1}, std::nullopt, "", "http://127.0.0.2:1", false},
  };
  for (const auto& c : cases) {
    auto s = make(c.addr, c.token, c.base);
    EXPECT_EQ(s->public_url(), c.url);
    auto doc = json::parse(s->discovery_json());
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc->find("exposed"), json::Value(c.exposed)) << c.addr.ip;
    EXPECT_EQ(*doc->find("host"), json::Value(c.addr.ip));
    EXPECT_EQ(*doc->find("auth"), json::Value(c.token.has_value()));
  }
}

TEST_F(LifecycleState, DiscoveryFileIsSortedIndentedWithoutNewline) {
  auto s = make({"127.0.0.1", 4200});
  ASSERT_TRUE(s->write_discovery_file());
  std::ifstream in(home.path() / "server.json");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  EXPECT_EQ(text, s->discovery_json());
  EXPECT_NE(text.back(), '\n');
  std::vector<std::string> keys;
  std::istringstream lines(text);
  // Only lines with exactly two spaces before the quote count, which keeps nested keys out. For a
  // line starting with "host" after that indent, q is 2 and the closing quote is at 7, so
  // substr(3, 4) gives the key.
  for (std::string line; std::getline(lines, line);)
    if (auto q = line.find('"'); q != std::string::npos && line.starts_with("  \""))
      keys.push_back(line.substr(q + 1, line.find('"', q + 1) - q - 1));
  EXPECT_EQ(keys, (std::vector<std::string>{"auth", "base_path", "exposed", "host", "pid", "port", "socket",
                                            "started_at", "token_file", "url", "version"}));
  EXPECT_NE(text.find(R"("socket": null)"), std::string::npos);
}

TEST_F(LifecycleState, AccessorsAndTitle) {
  auto s = make({"127.0.0.1", 1});
  EXPECT_FALSE(s->self_ref());
  s->set_self(s);
  EXPECT_EQ(s->self_ref(), s);
  EXPECT_FALSE(s->is_live(1));
  s->mark_edited("retain_days");
  EXPECT_EQ(s->setting_sources().at("retain_days").source, "settings");
  // A blank title falls back to the default, and one of 81 characters is refused rather than cut.
  EXPECT_EQ(normalize_title(std::string("   ")).value(), "tolvane");
  EXPECT_FALSE(normalize_title(std::string(81, 'x')));
  EXPECT_EQ(normalize_title(std::string(" Ops ")).value(), "Ops");
}

TEST_F(LifecycleState, RecordEventDerivesResourcesAndEnrichesPayload) {
  auto f = flow("a");
  w::CreateRun cr;
  cr.flow_id = f;
  cr.name = "tagged";
  cr.tags = R"(["x", "y"])";
  auto id = tolvane_store::create_run_full(*store, cr);
  ASSERT_TRUE(id);
  json::Object p;
  p["project"] = "mine";
  // With both a run and a flow given, the run becomes the resource; its tags go to "related", and
  // its state joins the caller's own payload keys.
  ASSERT_TRUE(state->record_event("custom.thing", id->first, f, json::Value(p)));
  ASSERT_TRUE(state->record_event("custom.list", std::nullopt, f, json::Value(json::Array{json::Value(1)})));
  // With neither run nor flow, the kind is the part of the event name before the dot and the
  // resource name is the whole event name.
  ASSERT_TRUE(state->record_event("custom.none", std::nullopt, std::nullopt, json::Value(json::Object{})));
  auto ev = rows("SELECT kind, resource_kind, resource_name, related, payload FROM event ORDER BY id");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0][1], "run");
  EXPECT_EQ(ev[0][2], "tagged");
  EXPECT_NE(ev[0][3].find(R"("kind":"tag")"), std::string::npos);
  EXPECT_NE(ev[0][4].find(R"("project":"mine")"), std::string::npos);
  EXPECT_NE(ev[0][4].find(R"("state":"Scheduled")"), std::string::npos);
  EXPECT_EQ(ev[1][1], "flow");
  EXPECT_EQ(ev[2][1], "custom");
  EXPECT_EQ(ev[2][2], "custom.none");
}

}  // namespace
}  // namespace lifecycle_test
