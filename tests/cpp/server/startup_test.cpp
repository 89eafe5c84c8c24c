// Start-up with a real store: stored setting overrides, the discovery file and its removal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace {

using tolvane_server::Server;
using tolvane_server::ServeConfig;

struct Started {
  testsrv::TempDir home;
  std::shared_ptr<tolvane_store::Store> store;
};

std::unique_ptr<Server> start(Started& s, const ServeConfig& base = {}) {
  ServeConfig cfg = base;
  cfg.home = s.home.path.string();
  cfg.port = 0;
  auto r = Server::start_with(std::move(cfg), s.store, nullptr, nullptr, nullptr);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? std::move(*r) : nullptr;
}

TEST(StartupWithStore, StoredSettingsApplyWhenTheyParse) {
  Started s;
  auto opened = tolvane_store::Store::open(s.home.path);
  ASSERT_TRUE(opened);
  s.store = *opened;
  struct Case {
    const char* key;
    const char* value;
  };
  for (Case c : {Case{"settings.retain_days", "x"}, Case{"settings.retain_runs_days", "-3"},
                 Case{"settings.backup_keep", "+7"}, Case{"settings.crash_retries", "2"},
                 Case{"settings.keep_last_runs_per_flow", "5 "}})
    ASSERT_TRUE(tolvane_store::kv_set(*s.store, c.key, c.value));
  ServeConfig cfg;
  cfg.retain_days = 30;
  cfg.keep_last_runs_per_flow = 11;
  auto srv = start(s, cfg);
  ASSERT_TRUE(srv);
  auto& st = *srv->state();
  EXPECT_EQ(st.retain_days.load(), 30);  // not a number: unchanged, not marked
  EXPECT_EQ(st.retain_runs_days.load(), -3);
  EXPECT_EQ(st.backup_keep.load(), 7);
  EXPECT_EQ(st.crash_retries.load(), 2);
  EXPECT_EQ(st.keep_last_runs_per_flow.load(), 11);
  auto sources = st.setting_sources();
  EXPECT_FALSE(sources.contains("defaults.retain_days"));
  EXPECT_FALSE(sources.contains("defaults.keep_last_runs_per_flow"));
  for (const char* k : {"defaults.retain_runs_days", "defaults.backup_keep", "defaults.crash_retries"}) {
    ASSERT_TRUE(sources.contains(k)) << k;
    EXPECT_EQ(sources.at(k).source, "settings");
  }
  srv->stop();
}

TEST(StartupWithStore, DiscoveryFileLivesWhileServing) {
  Started s;
  auto opened = tolvane_store::Store::open(s.home.path);
  ASSERT_TRUE(opened);
  s.store = *opened;
  auto srv = start(s);
  ASSERT_TRUE(srv);
  auto path = s.home.path / "server.json";
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), srv->state()->discovery_json());
  EXPECT_NE(text.str().find("\"port\": " + std::to_string(srv->addr().port)), std::string::npos);
  srv->stop();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(srv->wait(0));
}

}  // namespace
