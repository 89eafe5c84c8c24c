// The failure streak read inside a transition's write command: the same streak as a walk over the
// flow's whole window of newest runs, for every run of a flow with runs before and after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "server/runs/events.hpp"
#include "store/read/on_connection.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

using namespace tolvane_server;
using tolvane_core::State;
using tolvane_core::StateType;
namespace w = tolvane_store::writer;

namespace {

using Rows = std::optional<std::vector<events::RecentRunState>>;

template <class Row>
Rows to_states(std::expected<std::vector<Row>, tolvane_store::StoreError> rows) {
  if (!rows) return std::nullopt;
  std::vector<events::RecentRunState> out;
  for (auto& r : *rows) out.push_back({r.id, std::move(r.state_type)});
  return out;
}

TEST(StreakReads, TheWalkedRowsGiveTheStreakOfTheWholeWindow) {
  testsrv::TempDir home;
  auto store = tolvane_store::Store::open(home.path).value();
  w::UpsertFlow f;
  f.project = "p";
  f.name = "f";
  f.module = "m";
  f.source_dir = "/tmp";
  const std::int64_t flow = tolvane_store::upsert_flow_full(*store, f).value();
  // 70 runs: streaks of failures and crashes broken by completions and a cancel, runs passed
  // over (Running, Scheduled) inside streaks, and a tail of queued runs newer than most of them,
  // so that for the older runs the 50-run window holds only newer runs.
  const StateType pattern[] = {StateType::Failed,    StateType::Completed, StateType::Failed, StateType::Running,
                               StateType::Crashed,   StateType::Failed,    StateType::Cancelled,
                               StateType::Failed,    StateType::Scheduled, StateType::Crashed};
  std::vector<w::CreateRun> batch;
  for (int i = 0; i < 70; ++i) {
    w::CreateRun r;
    r.flow_id = flow;
    r.name = "r" + std::to_string(i);
    r.state = State::make(StateType::Scheduled);
    batch.push_back(std::move(r));
  }
  std::vector<std::int64_t> ids;
  auto created = tolvane_store::create_runs(*store, std::move(batch)).value();
  for (auto& [id, _] : created) ids.push_back(id);
  auto set = store->write([&](tolvane_store::Connection& c) -> std::expected<void, tolvane_store::StoreError> {
    for (int i = 0; i < 40; ++i) {
      auto st = c.cached("UPDATE run SET state_type = ?1 WHERE id = ?2");
      if (!st) return std::unexpected(tolvane_store::StoreError(st.error()));
      if (auto b = st->bind_all(std::string(tolvane_core::as_str(pattern[i % 10])), ids[static_cast<std::size_t>(i)]); !b)
        return std::unexpected(tolvane_store::StoreError(b.error()));
      if (auto r = st->run(); !r) return std::unexpected(tolvane_store::StoreError(r.error()));
    }
    return {};
  });
  ASSERT_TRUE(set) << set.error().message();
  ids.push_back(ids.back() + 1);  // a run id past every row

  int nonzero = 0;
  for (std::int64_t id : ids) {
    const auto whole = events::failure_streak_before(
        [&](std::int64_t fl, int limit) { return to_states(store->recent_run_states(fl, limit)); }, id, flow);
    auto walked = store->with_reader([&](tolvane_store::Connection& c) -> std::expected<std::uint64_t, tolvane_store::StoreError> {
      return events::failure_streak_before(
          [&](std::int64_t fl, int limit) { return to_states(tolvane_store::read::streak_runs_on(c, fl, limit, id)); }, id, flow);
    });
    ASSERT_TRUE(walked) << walked.error().message();
    EXPECT_EQ(*walked, whole) << "run " << id;
    if (whole > 0) ++nonzero;
  }
  // The fixture has streaks inside the window (else the comparison would show little).
  EXPECT_GT(nonzero, 5);
}

}  // namespace
