// Start-up with a real store: stored setting overrides, the discovery file and its removal, serving
// while the store's full check after a crash runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>
#include <sstream>

#include "../store/crashed_db.hpp"
#include "fixture.hpp"
#include "http_client.hpp"
#include "core/json/parse.hpp"
#include "server/api/server_info.hpp"
#include "server/server.hpp"
#include "server/state.hpp"
#include "store/full_check.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace {

using tolvane_server::Server;
using tolvane_server::ServeConfig;

// Members are destroyed in reverse order, so this reference to the store is dropped before the
// home directory object goes. The tests declare their server after this struct, so the server is
// destroyed before either.
struct Started {
  testsrv::TempDir home;
  std::shared_ptr<tolvane_store::Store> store;
};

// Copies `base`, then overrides the home and the port: port 0 lets the system pick a free one, and
// tests read the real one from `addr().port`. `s.store` has to be set beforehand. A failed start
// is recorded as a test failure and gives null, so callers assert on the result before using it.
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
  // Written to the store before the start, since the start is what applies them. The values cover
  // a word, a negative number, a leading plus, a plain number and a number with a trailing space.
  for (Case c : {Case{"settings.retain_days", "x"}, Case{"settings.retain_runs_days", "-3"},
                 Case{"settings.backup_keep", "+7"}, Case{"settings.crash_retries", "2"},
                 Case{"settings.keep_last_runs_per_flow", "5 "}})
    ASSERT_TRUE(tolvane_store::kv_set(*s.store, c.key, c.value));
  // Both fallback values differ from what is stored, so a wrongly applied setting would show.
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
  // The stored "5 " is refused whole because of its trailing space, not read as 5, so the
  // configured 11 stays.
  EXPECT_EQ(st.keep_last_runs_per_flow.load(), 11);
  auto sources = st.setting_sources();
  // The store's keys start with "settings." while the sources are listed under "defaults."; a
  // refused value leaves no entry there.
  EXPECT_FALSE(sources.contains("defaults.retain_days"));
  EXPECT_FALSE(sources.contains("defaults.keep_last_runs_per_flow"));
  for (const char* k : {"defaults.retain_runs_days", "defaults.backup_keep", "defaults.crash_retries"}) {
    // Asserted first because `at` on a missing key would end the test without naming it.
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
  // The mask drops the file type bits from the mode. 0600 leaves reading and writing to the owner
  // alone.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), srv->state()->discovery_json());
  // The file has to name the port really bound, not the 0 that was configured.
  EXPECT_NE(text.str().find("\"port\": " + std::to_string(srv->addr().port)), std::string::npos);
  srv->stop();
  // The file must be gone by the time `stop()` returns, with no waiting here.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(srv->wait(0));
}


TEST(StartupWithStore, RestoredPauseIsShownAndTheTitleWarningComesFirst) {
  Started s;
  auto opened = tolvane_store::Store::open(s.home.path);
  ASSERT_TRUE(opened);
  s.store = *opened;
  // Stored as raw JSON before the start; `since` and `reason` are expected back unchanged in the
  // server information below.
  ASSERT_TRUE(tolvane_store::kv_set(*s.store, "scheduler.paused",
                                    R"({"since":5,"reason":"maintenance","until":null,"suppress_rules":false})"));
  ServeConfig cfg;
  // One character over the limit of 80, so the title is refused and the default one stays.
  cfg.title = std::string(81, 't');
  cfg.max_engines = 100000;
  // The capture spans the start alone and is ended before the assertion on `srv`, so a failed
  // start does not leave stderr redirected.
  testing::internal::CaptureStderr();
  auto srv = start(s, cfg);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(srv);
  const auto title = err.find("warning: tolvane.toml: [ui] title ignored: ");
  const auto engines = err.find("max_engines 100000 is above");
  ASSERT_NE(title, std::string::npos) << err;
  ASSERT_NE(engines, std::string::npos) << err;
  EXPECT_LT(title, engines) << err;
  // The words "title ignored" begin 28 characters into the warning found above, so a search from
  // 40 skips that one and finds only a second.
  EXPECT_EQ(err.find("title ignored", title + 40), std::string::npos) << "the title warning is written once";
  EXPECT_EQ(srv->state()->title(), "tolvane");

  auto info = tolvane_core::json::parse(tolvane_server::api::server_info_json(*srv->state()));
  ASSERT_TRUE(info);
  const auto& paused = info->as_object().at("paused");
  ASSERT_TRUE(paused.is_object()) << tolvane_server::api::server_info_json(*srv->state());
  EXPECT_EQ(paused.as_object().at("reason").as_string(), "maintenance");
  EXPECT_EQ(paused.as_object().at("since").as_int(), 5);
  srv->stop();
}

// The copies written before migrations are kept as the backups are: the start-up keeps the newest
// `backup_keep` of them (at least the newest) and removes the older ones; the scheduled backups
// and other files stay.
TEST(StartupWithStore, OnlyTheNewestPreMigrationCopiesAreKept) {
  namespace fs = std::filesystem;
  struct Case {
    std::int64_t keep;
    std::size_t kept;
  };
  // Keeping 3 leaves copies 6 to 8, keeping 0 still leaves copy 8, and keeping 20 leaves all nine.
  for (const Case c : {Case{3, 3}, Case{0, 1}, Case{20, 9}}) {
    Started s;
    auto opened = tolvane_store::Store::open(s.home.path);
    ASSERT_TRUE(opened);
    s.store = *opened;
    const fs::path dir = s.home.path / "backups";
    fs::create_directories(dir);
    // Nine copies, the newest last by modification time (their names sort the other way).
    std::vector<fs::path> copies;
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 9; ++i) {
      copies.push_back(dir / ("pre-migration-v" + std::to_string(30 - i) + "-20260101-000000.sqlite"));
      // The temporary stream is closed at the end of this statement. The time has to be set after
      // that, or the write would replace it with the current one.
      std::ofstream(copies.back()) << "copy";
      // Copy 0 is v30 and nine hours old, copy 8 is v22 and one hour old, so choosing by name
      // would keep the wrong files.
      fs::last_write_time(copies.back(), now - std::chrono::hours(9 - i));
    }
    for (const char* other : {"db-20250101-000000.sqlite", "notes.txt"}) std::ofstream(dir / other) << "x";
    ServeConfig cfg;
    cfg.backup_keep = c.keep;
    auto srv = start(s, cfg);
    ASSERT_TRUE(srv);
    // With 3 kept this is i >= 6. `kept` is never above nine, so the unsigned subtraction cannot
    // wrap.
    for (std::size_t i = 0; i < copies.size(); ++i)
      EXPECT_EQ(fs::exists(copies[i]), i >= copies.size() - c.kept) << "keep " << c.keep << ", copy " << i;
    EXPECT_TRUE(fs::exists(dir / "db-20250101-000000.sqlite"));
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));
    srv->stop();
  }
}

// A store opened after a crash owes its full integrity check; the server starts and answers while
// the check still runs (held here by the test hook), and the check ends afterwards.
TEST(StartupWithStore, ServesWhileTheFullCheckAfterACrashRuns) {
  using tolvane_store::FullCheck;
  using tolvane_store::FullCheckState;
  Started s;
  crashed_db::make(s.home.path, false);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // Installed before the store is opened, so the check cannot get past it unnoticed. The hook
  // refers to this test's locals, which therefore have to outlive its use.
  FullCheck::set_test_hook([&](const std::string&) {
    std::unique_lock lk(m);
    // The predicate covers a release that came before the wait as well as spurious wake-ups; the
    // limit of 60 s keeps a check that is never released from hanging for good.
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return release; });
  });
  auto opened = tolvane_store::Store::open(s.home.path);
  ASSERT_TRUE(opened);
  s.store = *opened;
  auto srv = start(s);
  ASSERT_TRUE(srv);
  auto c = testhttp::Conn::tcp(srv->addr().port);
  c.send(testhttp::request("GET", "/api/health"));
  EXPECT_EQ(c.read_reply().status, 200);
  // Read after the reply, this shows that the check was still running when the request was
  // answered.
  EXPECT_EQ(s.store->full_check(), FullCheckState::Running);
  {
    // Changed under the mutex so that the hook cannot miss the notification between testing
    // `release` and going to sleep.
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  // 3000 rounds of 10 ms make the 30 s named below; the loop ends as soon as the state changes.
  for (int i = 0; i < 3000 && s.store->full_check() == FullCheckState::Running; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s.store->full_check(), FullCheckState::Sound) << "the full check, within 30 s";
  // The hook is static and would outlast this test, so it is cleared before the locals it captured
  // go away.
  FullCheck::set_test_hook({});
  srv->stop();
}

}  // namespace
