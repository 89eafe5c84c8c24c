// The index's run counts and entries against the run list once changes of a run reached the index
// in another order than the store wrote them: a run deleted by DELETE (and so by a bulk delete,
// which deletes the same way), by the deletion of its flow, by a schedule's drop or by retention
// leaves neither a count nor an entry behind, whichever of the two reached the store or the index
// first; and a run's creation, or a move, that reaches the index after a later change of the run
// leaves the run counted and held as the store has it.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "fixture.hpp"
#include "lifecycle_fixture.hpp"
#include "server/backfill/backfill.hpp"
#include "server/runs/run_commands.hpp"
#include "server/runs/run_create.hpp"
#include "server/schedule/scheduler.hpp"
#include "server/upkeep/retention.hpp"

namespace {

using namespace lifecycle_test;

constexpr std::int64_t kDay = 86'400'000'000;

class DeleteCounts : public LifecycleTest {
 protected:
  // The forced change of run `r` to `s`, written to the store, with its update of the index
  // held back until `release`.
  void write_held(std::int64_t r, State s) {
    state->transition_run_then(
        r, std::move(s), true, std::nullopt,
        [this](std::function<void()> rest) {
          std::lock_guard lk(mu_);
          held_ = std::move(rest);
        },
        [](auto result) { EXPECT_TRUE(result && std::holds_alternative<Applied>(*result)); });
    ASSERT_TRUE(testsrv::wait_for([&] {
      std::lock_guard lk(mu_);
      return static_cast<bool>(held_);
    })) << "the forced change's commit";
  }
  // A run created by flow id, committed, with the rest of its creation (the index, the stream,
  // the queue) held back until `release`; answers its id.
  std::int64_t create_held(std::int64_t f) {
    runs::CreateRequest req;
    req.created_by = "test";
    runs::create_plain_then(
        state, f, std::move(req),
        [this](std::function<void()> rest) {
          std::lock_guard lk(mu_);
          held_ = std::move(rest);
        },
        [](auto created) { EXPECT_TRUE(created && *created); });
    EXPECT_TRUE(testsrv::wait_for([&] {
      std::lock_guard lk(mu_);
      return static_cast<bool>(held_);
    })) << "the creation's commit";
    return std::stoll(rows("SELECT MAX(id) FROM run")[0][0]);
  }
  void release() {
    std::function<void()> rest;
    {
      std::lock_guard lk(mu_);
      rest = std::exchange(held_, nullptr);
    }
    ASSERT_TRUE(rest);
    rest();
  }

  // The index's counts of the flows that have runs, and its active runs, against the run list.
  void expect_counts_of_the_run_list(const std::string& what) {
    const auto counts = state->index.counts(std::nullopt);
    std::map<std::string, std::map<std::string, std::int64_t>> listed;
    for (const auto& row : rows("SELECT flow_id, state_type, COUNT(*) FROM run GROUP BY flow_id, state_type"))
      listed[row[0]][row[1]] = std::stoll(row[2]);
    for (const auto& [flow, types] : counts.flows)
      for (const auto& [type, n] : types) EXPECT_EQ(n, listed[flow][type]) << what << ": flow " << flow << " " << type;
    for (const auto& [flow, types] : listed)
      for (const auto& [type, n] : types) {
        auto f = counts.flows.find(flow);
        EXPECT_TRUE(f != counts.flows.end() && f->second.contains(type) && f->second.at(type) == n)
            << what << ": flow " << flow << " " << type << " " << n;
      }
    const auto active = rows(
        "SELECT COUNT(*) FROM run WHERE state_type NOT IN ('Completed', 'Failed', 'Cancelled', 'Crashed')")[0][0];
    EXPECT_EQ(counts.active, std::stoll(active)) << what;
    for (const auto& row : rows("SELECT id, state_type FROM run WHERE state_type NOT IN "
                                "('Completed', 'Failed', 'Cancelled', 'Crashed')")) {
      auto e = state->index.get(std::stoll(row[0]));
      EXPECT_TRUE(e && tolvane_core::as_str(e->state.type) == row[1]) << what << ": run " << row[0] << " " << row[1];
    }
    // With every move ended, nothing of them is left waiting in the index.
    state->index.with_write([&](ActiveIndex::Inner& in) {
      EXPECT_TRUE(in.moving.empty() && in.moving_runs.empty() && in.owed.empty() && in.removed_runs.empty() &&
                  in.removed_flows.empty() && in.latest.empty() && in.voided.empty())
          << what;
    });
  }

 private:
  std::mutex mu_;
  std::function<void()> held_;
};

// A deletion that read the run before a forced change: the count taken off is the state it was
// deleted in, not the one it was read in.
TEST_F(DeleteCounts, ADeletionTakesOffTheStateTheRunWasDeletedIn) {
  const auto f = flow("f");
  const std::int64_t r = run(f).id;
  move(r, st(StateType::Completed));
  const tolvane_core::Run seen = load(r);
  move(r, st(StateType::Paused));  // forced back, after the deletion's read
  ASSERT_TRUE(runs::delete_inner(state, seen));
  expect_counts_of_the_run_list("deleted");
  // A second deletion of the same record finds nothing to take off.
  ASSERT_TRUE(runs::delete_inner(state, seen));
  expect_counts_of_the_run_list("deleted twice");
}

// The forced change is written first, but reaches the index only after the deletion.
TEST_F(DeleteCounts, AForcedChangeThatReachesTheIndexAfterTheDeletionLeavesNothing) {
  struct Case {
    const char* what;
    StateType from;  // the run's state before the forced change to Paused
    std::function<void(std::int64_t flow, std::int64_t run)> remove;
  };
  const auto delete_it = [this](std::int64_t, std::int64_t r) { ASSERT_TRUE(runs::delete_inner(state, load(r))); };
  const Case cases[] = {
      {"DELETE of an ended run", StateType::Completed, delete_it},
      {"DELETE of a running run", StateType::Running, delete_it},
      // As the flow deletion endpoint does: the store deletes the flow with its runs, then the
      // index forgets the flow.
      {"flow deletion", StateType::Completed,
       [this](std::int64_t f, std::int64_t) {
         ASSERT_TRUE(tolvane_store::delete_flow(*store, f).value_or(false));
         state->index.remove_flow(f);
       }},
  };
  for (const Case& c : cases) {
    const auto f = flow(std::string("f-") + c.what);
    const std::int64_t other = run(f).id;  // a run of the flow that stays
    const std::int64_t r = run(f).id;
    move(r, st(c.from));
    write_held(r, st(StateType::Paused));
    c.remove(f, r);
    release();
    EXPECT_FALSE(state->index.get(r)) << c.what;
    expect_counts_of_the_run_list(c.what);
    const bool flow_gone = !*store->get_flow(f);
    EXPECT_EQ(state->index.counts(std::nullopt).flows.contains(std::to_string(f)), !flow_gone) << c.what;
    EXPECT_EQ(state->index.get(other).has_value(), !flow_gone) << c.what;
  }
}

// Retention deletes a run that a forced change moved from one end state to another, and reaches
// the index before that change does.
TEST_F(DeleteCounts, RetentionOfARunWhoseForcedChangeReachesTheIndexLate) {
  const auto f = flow("f");
  const std::int64_t r = run(f).id;
  State done = st(StateType::Completed);
  done.timestamp = tolvane_core::now_micros() - 40 * kDay;
  move(r, done);
  state->retain_runs_days = 30;
  state->retain_failed_runs_days = 30;
  state->keep_last_runs_per_flow = 0;
  State failed = st(StateType::Failed);
  failed.timestamp = tolvane_core::now_micros() - 35 * kDay;
  write_held(r, failed);
  EXPECT_EQ(retention::pass_once(*state).runs, 1u);
  release();
  expect_counts_of_the_run_list("retention");
}

// A schedule's change drops its unstarted runs; one of them was forced back to Scheduled just
// before, and that move reaches the index only after the drop: the count taken off is the state
// the store deleted, not the one the index entry still showed.
TEST_F(DeleteCounts, DroppingAScheduleUnstartedRunsTakesOffTheStateTheyWereDeletedIn) {
  const auto f = flow("f");
  const std::int64_t kept = run(f).id;
  const std::int64_t r = run(f).id;
  sql("UPDATE run SET schedule_id = 7 WHERE id IN (" + std::to_string(kept) + ", " + std::to_string(r) + ")");
  move(kept, st(StateType::Running));  // started: the drop leaves it
  move(r, st(StateType::Running));
  move(r, st(StateType::Paused));
  write_held(r, st(StateType::Scheduled));
  ASSERT_TRUE(sched::drop_unstarted(state, 7));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM run WHERE id = " + std::to_string(r))[0][0], "0");
  release();
  EXPECT_FALSE(state->index.get(r));
  expect_counts_of_the_run_list("dropped");
}

// A run's first change reaches the index before its creation does (a bulk cancel that listed
// the run just made, an engine's start, a deletion): the creation puts back neither the
// Scheduled count nor an entry that the change has moved on from.
TEST_F(DeleteCounts, ACreationThatReachesTheIndexAfterTheRunsFirstChangeLeavesTheRunAsStored) {
  struct Case {
    const char* what;
    std::function<void(std::int64_t run)> change;
  };
  const Case cases[] = {
      {"cancelled", [this](std::int64_t r) { move(r, st(StateType::Cancelled), false); }},
      {"started", [this](std::int64_t r) { move(r, st(StateType::Running)); }},
      {"deleted", [this](std::int64_t r) { ASSERT_TRUE(runs::delete_inner(state, load(r))); }},
  };
  for (const Case& c : cases) {
    const auto f = flow(std::string("f-") + c.what);
    const std::int64_t r = create_held(f);
    c.change(r);
    release();
    expect_counts_of_the_run_list(c.what);
  }
}

// Two moves of a run, written one after the other, reach the index in the other order: the entry
// shows the later one (here: none, the run has ended), and the counts add up.
TEST_F(DeleteCounts, AnEarlierMoveThatReachesTheIndexLateLeavesTheEntryOfTheLaterOne) {
  const auto f = flow("f");
  const std::int64_t r = run(f).id;
  move(r, st(StateType::Running));
  write_held(r, st(StateType::Paused));
  move(r, st(StateType::Completed));
  release();
  EXPECT_FALSE(state->index.get(r));
  expect_counts_of_the_run_list("ended before its pause reached the index");
}

// A backfill's cancel reads a run on its page, and a change of the run written before the cancel's
// batch (a forced move, an engine's claim) reaches the index only after it: the counts follow the
// state the batch moved the run from, and the late change brings no entry back.
TEST_F(DeleteCounts, ABackfillCancelCountsTheStateItsBatchMovedEachRunFrom) {
  namespace bf = tolvane_server::backfill;
  struct Case {
    const char* what;
    std::optional<StateType> before;  // where the run is moved first, fully
    StateType held;                   // the change whose update is held
  };
  const Case cases[] = {
      {"forced to Paused", StateType::Running, StateType::Paused},
      {"claimed", std::nullopt, StateType::Pending},
  };
  for (const Case& c : cases) {
    const auto f =
        flow(std::string("f-") + c.what, "{}", R"({"type":"object","properties":{"day":{"type":"string","format":"date"}}})");
    auto body = json::read_text<bf::BackfillBody>(R"({"parameter":"day","values":["2024-01-01","2024-01-02"]})");
    ASSERT_TRUE(body);
    auto made = bf::create_backfill_inner(state, load_flow(f), *body);
    ASSERT_TRUE(made) << made.error().message();
    const auto id = made->backfill.id;
    ASSERT_TRUE(testsrv::wait_for([&] {
      std::lock_guard lk(state->backfill_registrations->mu);
      return !state->backfill_registrations->running.contains(id);
    })) << "the backfill's registration";
    const std::int64_t r = std::stoll(rows("SELECT MIN(id) FROM run WHERE backfill_id = " + std::to_string(id))[0][0]);
    if (c.before) move(r, st(*c.before));
    write_held(r, st(c.held));
    auto cancelled = bf::cancel_backfill_inner(state, id);
    ASSERT_TRUE(cancelled) << cancelled.error().message();
    EXPECT_EQ(cancelled->counts, (std::map<std::string, std::int64_t>{{"Cancelled", 2}})) << c.what;
    release();
    EXPECT_FALSE(state->index.get(r)) << c.what;
    expect_counts_of_the_run_list(c.what);
  }
}

// The live stream of a run deleted while a change written before the deletion (a move, its
// creation) had yet to reach the index: once the deletion is published, nothing publishes the run
// as existing, so a console does not show it again.
class DeletedRunStream : public DeleteCounts {
 protected:
  // The "run.updated" messages of run `r` in publication order: "deleted", or the run's state type.
  std::vector<std::string> updates_of(std::int64_t r) {
    std::vector<std::string> out;
    for (const auto& e : state->stream.backlog()) {
      if (e->kind != "run.updated" || e->key != std::to_string(r)) continue;
      auto v = json::parse(e->data);
      EXPECT_TRUE(v) << e->data;
      if (!v) continue;
      const auto* deleted = v->find("deleted");
      if (deleted && deleted->is_bool() && deleted->as_bool()) out.push_back("deleted");
      else out.push_back(std::string(v->find("state")->find("type")->as_string()));
    }
    return out;
  }
};

TEST_F(DeletedRunStream, NothingPublishesADeletedRunAfterItsDeletion) {
  struct Case {
    const char* what;
    // Writes a change of a new run of flow `f` whose update stays held; answers the run.
    std::function<std::int64_t(std::int64_t f)> held;
    std::function<void(std::int64_t run)> remove;
  };
  const auto forced_back = [this](std::int64_t f) {
    const std::int64_t r = run(f).id;
    sql("UPDATE run SET schedule_id = 7 WHERE id = " + std::to_string(r));
    move(r, st(StateType::Running));
    move(r, st(StateType::Paused));
    write_held(r, st(StateType::Scheduled));
    return r;
  };
  const auto delete_it = [this](std::int64_t r) { ASSERT_TRUE(runs::delete_inner(state, load(r))); };
  const Case cases[] = {
      {"a move, then DELETE", forced_back, delete_it},
      {"a move, then the schedule's drop", forced_back,
       [this](std::int64_t) { ASSERT_TRUE(sched::drop_unstarted(state, 7)); }},
      {"the creation, then DELETE", [this](std::int64_t f) { return create_held(f); }, delete_it},
  };
  for (const Case& c : cases) {
    const std::int64_t r = c.held(flow(std::string("f-") + c.what));
    c.remove(r);
    release();
    const auto updates = updates_of(r);
    const auto first = std::find(updates.begin(), updates.end(), "deleted");
    ASSERT_NE(first, updates.end()) << c.what;
    for (auto it = first; it != updates.end(); ++it) EXPECT_EQ(*it, "deleted") << c.what;
    expect_counts_of_the_run_list(c.what);
  }
}

// A run read again after a change that did not go through the index (its attributes, a skip mark,
// a debounce's new start), then deleted before that read is published: the late publication does
// not bring the deleted run back on the stream.
TEST_F(DeletedRunStream, ARunReadBeforeItsDeletionIsNotPublishedAfterIt) {
  const std::int64_t r = run(flow("f-read")).id;
  const auto read_before = load(r);
  ASSERT_TRUE(runs::delete_inner(state, load(r)));
  state->publish_run(read_before);
  const auto updates = updates_of(r);
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back(), "deleted");
  // Another run's publications are not held back by it.
  const std::int64_t other = run(flow("f-read")).id;
  state->publish_run(load(other));
  ASSERT_FALSE(updates_of(other).empty());
  EXPECT_NE(updates_of(other).back(), "deleted");
}

}  // namespace
