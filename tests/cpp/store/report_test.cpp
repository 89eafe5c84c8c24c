// Engine report application: once per seq, rejection of single events, own-run checks, outcome.
#include "cmd_helpers.hpp"

namespace store_test {
namespace {

Id make_id(int n) {
  Id id = tolvane_core::new_id();
  id.bytes[15] = static_cast<uint8_t>(n);
  return id;
}

class ReportTest : public CmdTest {
 protected:
  void SetUp() override {
    CmdTest::SetUp();
    run = new_run(state_at(StateType::Pending, 1));
  }
  std::expected<w::ReportOutcome, tolvane_store::StoreError> apply(std::vector<w::ReportEvent> ev, int64_t r = 0) {
    return tolvane_store::apply_report(*store, r ? r : run, std::move(ev));
  }
  static w::ReportEvent created(int64_t seq, const Id& id, std::string key) {
    return w::TaskRunCreated{seq, id, "t", "t", std::move(key), {}, 0};
  }
  static w::ReportEvent moved(int64_t seq, const Id& id, StateType t, int64_t ts = 1'000'000) {
    return w::TaskRunTransition{seq, id, state_at(t, ts), false};
  }
  w::ReportEvent logs(int64_t seq, int n, std::optional<Id> tr = std::nullopt, int64_t r = 0) {
    w::Logs l{seq, {}};
    for (int i = 0; i < n; ++i)
      l.logs.push_back(w::NewLog{r ? r : run, std::nullopt, tr, 20, "l", i, "m" + std::to_string(i)});
    return l;
  }
  int64_t run = 0;
};

TEST_F(ReportTest, AppliedTwiceChangesNothingTheSecondTime) {
  const Id t = make_id(1);
  std::vector<w::ReportEvent> ev = {created(1, t, "t-0"), moved(2, t, StateType::Pending), logs(3, 2, t),
                                    w::Custom{4, "my.event", tolvane_core::json::Value::object({{"a", 1}}), t},
                                    w::Artifact{5, make_id(2), t, "md", std::string("k"), "x"}};
  auto first = apply(ev);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->applied, 5u);
  EXPECT_EQ(first->skipped, 0u);
  EXPECT_EQ(first->last_seq, 5);
  EXPECT_EQ(first->logs_appended, 2u);
  ASSERT_TRUE(first->last_log_id);
  ASSERT_EQ(first->task_runs.size(), 1u);
  EXPECT_EQ(first->task_runs[0].state.type, StateType::Pending);
  EXPECT_EQ(first->task_runs[0].flow_name, "f");
  ASSERT_EQ(first->state_changes.size(), 1u);
  EXPECT_EQ(first->state_changes[0], (std::pair<std::optional<std::string>, std::string>{std::nullopt, "Pending"}));
  EXPECT_EQ(first->transitions.size(), 1u);
  EXPECT_EQ(first->event_seqs.size(), 1u);
  EXPECT_EQ(first->artifact_ids.size(), 1u);
  EXPECT_EQ(one("SELECT task_run_id IS NOT NULL FROM log LIMIT 1"), "1");
  EXPECT_EQ(one("SELECT related FROM event"),
            "[{\"kind\":\"flow\",\"id\":\"p/f\",\"name\":\"f\"},{\"kind\":\"task_run\",\"id\":\"" + t.to_string() +
                "\",\"name\":\"\"}]");

  const std::string before = one(
      "SELECT (SELECT COUNT(*) FROM task_run) || ',' || (SELECT COUNT(*) FROM task_run_state) || ',' || "
      "(SELECT COUNT(*) FROM log) || ',' || (SELECT COUNT(*) FROM event) || ',' || (SELECT COUNT(*) FROM artifact) "
      "|| ',' || (SELECT report_seq FROM run)");
  auto second = apply(ev);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->applied, 0u);
  EXPECT_EQ(second->skipped, 5u);
  EXPECT_EQ(second->last_seq, 5);
  EXPECT_TRUE(second->task_runs.empty());
  EXPECT_EQ(before, one("SELECT (SELECT COUNT(*) FROM task_run) || ',' || (SELECT COUNT(*) FROM task_run_state) || "
                        "',' || (SELECT COUNT(*) FROM log) || ',' || (SELECT COUNT(*) FROM event) || ',' || "
                        "(SELECT COUNT(*) FROM artifact) || ',' || (SELECT report_seq FROM run)"));
  EXPECT_EQ(before, "1,1,2,1,1,5");
}

TEST_F(ReportTest, BadEventIsRejectedAndTheRunStaysConsistent) {
  const Id a = make_id(1), b = make_id(2);
  // b repeats a's (run, pass, dynamic key): the database refuses it; later events still apply.
  auto r = apply({created(1, a, "same"), created(2, b, "same"), logs(3, 1), moved(4, b, StateType::Running)});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rejected.size(), 1u);
  EXPECT_EQ(r->rejected[0],
            (w::RejectedEvent{2, "task_run_created",
                              "UNIQUE constraint failed: task_run.run_id, task_run.pass, task_run.dynamic_key"}));
  EXPECT_EQ(r->applied, 2u);
  EXPECT_EQ(r->skipped, 1u);  // the transition of the task run that does not exist
  EXPECT_EQ(r->last_seq, 4);
  EXPECT_EQ(one("SELECT COUNT(*) || ',' || (SELECT report_seq FROM run) FROM task_run"), "1,4");
  // Sending it again: skipped, not rejected.
  auto again = apply({created(2, b, "same")});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->rejected.empty());
  EXPECT_EQ(again->skipped, 1u);

  auto missing = apply({logs(1, 1)}, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "run not found");
}

TEST_F(ReportTest, AReplayCountsOnACompletedTaskRunOfItsOwnRunAndMakesNoRow) {
  const Id done = make_id(1), running = make_id(2), other = make_id(3);
  const int64_t other_run = new_run(state_at(StateType::Pending, 1));
  ASSERT_TRUE(apply({created(1, done, "a-0"), moved(2, done, StateType::Pending), moved(3, done, StateType::Running),
                     moved(4, done, StateType::Completed), created(5, running, "b-0"),
                     moved(6, running, StateType::Pending), moved(7, running, StateType::Running)}));
  ASSERT_TRUE(apply({created(1, other, "a-0"), moved(2, other, StateType::Pending), moved(3, other, StateType::Running),
                     moved(4, other, StateType::Completed)},
                    other_run));
  const std::string rows = "SELECT (SELECT COUNT(*) FROM task_run) || ',' || (SELECT COUNT(*) FROM task_run_state)";
  const std::string before = one(rows);

  auto r = apply({w::TaskRunReplayed{8, done, 1}, w::TaskRunReplayed{9, running, 1}, w::TaskRunReplayed{10, other, 1},
                  w::TaskRunReplayed{11, make_id(4), 1}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->applied, 1u);
  ASSERT_EQ(r->rejected.size(), 3u);
  EXPECT_EQ(r->rejected[0].reason, "invalid a replay of a task run that has not completed");
  EXPECT_EQ(r->rejected[1].reason, "invalid task run of another run");
  EXPECT_EQ(r->rejected[2].reason, "task run not found");
  EXPECT_EQ(r->rejected[0].kind, "task_run_replayed");
  // The replayed task run is published with its count; no state moved.
  ASSERT_EQ(r->task_runs.size(), 1u);
  EXPECT_EQ(r->task_runs[0].replays, 1);
  EXPECT_TRUE(r->state_changes.empty());
  EXPECT_TRUE(r->transitions.empty());
  // Once per seq; the next replay counts again.
  auto again = apply({w::TaskRunReplayed{8, done, 1}, w::TaskRunReplayed{12, done, 3}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->skipped, 1u);
  EXPECT_EQ(again->applied, 1u);
  EXPECT_EQ(one("SELECT replays || ',' || replayed_pass FROM task_run WHERE dynamic_key = 'a-0' AND run_id = " +
                std::to_string(run)),
            "2,3");
  EXPECT_EQ(one("SELECT replays FROM task_run WHERE run_id = " + std::to_string(other_run)), "0");
  EXPECT_EQ(one(rows), before);
}

TEST_F(ReportTest, SequenceMarkRules) {
  sql("UPDATE run SET report_seq = 4");
  auto r = apply({logs(5, 1), logs(3, 1), logs(7, 1), logs(7, 1), logs(0, 1), logs(20, 0)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->applied, 3u);
  EXPECT_EQ(r->skipped, 3u);
  EXPECT_EQ(r->last_seq, 20);  // gaps are accepted
  EXPECT_EQ(one("SELECT COUNT(*) FROM log"), "2");
  auto empty = apply({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->last_seq, 20);
}

TEST_F(ReportTest, RefusedTransitionIsDroppedAsAppliedAndListsTheTaskRun) {
  const Id t = make_id(1);
  // Running straight after creation is refused (a task run without a state enters through
  // Pending): the move is dropped and counts as applied; nothing is handed back as rejected.
  auto first = apply({created(1, t, "t-0"), moved(2, t, StateType::Running, 4'000'000)});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->applied, 2u);
  EXPECT_TRUE(first->rejected.empty());
  EXPECT_TRUE(first->transitions.empty());
  EXPECT_EQ(first->last_seq, 2);
  EXPECT_EQ(one("SELECT COUNT(*) FROM task_run_state"), "0");

  ASSERT_TRUE(apply({moved(3, t, StateType::Pending, 5'000'000)}));
  auto r = apply({moved(4, t, StateType::Pending, 5'000'001)});  // duplicate
  ASSERT_TRUE(r);
  EXPECT_EQ(r->applied, 1u);
  EXPECT_EQ(r->last_seq, 4);
  EXPECT_TRUE(r->transitions.empty());
  EXPECT_TRUE(r->rejected.empty());
  ASSERT_EQ(r->task_runs.size(), 1u);
  EXPECT_EQ(r->task_runs[0].state.type, StateType::Pending);
  EXPECT_TRUE(r->state_changes.empty());

  // Pending, then Running, then Completed: the task run carries its times.
  auto done = apply({moved(5, t, StateType::Running, 6'000'000), moved(6, t, StateType::Completed, 9'000'000)});
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->rejected.empty());
  ASSERT_EQ(done->task_runs.size(), 1u);
  EXPECT_EQ(done->task_runs[0].start_time, std::optional<int64_t>(6'000'000));
  EXPECT_EQ(done->task_runs[0].end_time, std::optional<int64_t>(9'000'000));
  EXPECT_EQ(done->task_runs[0].total_run_time, std::optional<int64_t>(3'000'000));
  // Created no later than its first state (the engine's clock), not when the report arrived.
  EXPECT_EQ(done->task_runs[0].created_at, 5'000'000);
}

TEST_F(ReportTest, ExistingExternalIdOfAnotherRunIsKeptButNotWrittenThrough) {
  const int64_t other = new_run(state_at(StateType::Pending, 1));
  const Id theirs = make_id(9);
  ASSERT_TRUE(apply({created(1, theirs, "x-0")}, other));
  const std::string their_task_run = one("SELECT id FROM task_run");

  // A creation naming their external id answers their task run (kept as the engines rely on it).
  auto r = apply({created(1, theirs, "mine-0")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->applied, 1u);
  ASSERT_EQ(r->task_runs.size(), 1u);
  EXPECT_EQ(std::to_string(r->task_runs[0].id), their_task_run);

  // Everything else that would write into the other run is refused event by event.
  w::Logs foreign_line = std::get<w::Logs>(logs(3, 1, std::nullopt, other));
  w::Logs foreign_task_line = std::get<w::Logs>(logs(4, 2, theirs));
  w::Logs foreign_task_id{5, {w::NewLog{run, std::stoll(their_task_run), std::nullopt, 20, "l", 1, "m"}}};
  const Id their_artifact = make_id(7);
  ASSERT_TRUE(apply({w::Artifact{2, their_artifact, std::nullopt, "md", std::nullopt, "theirs"}}, other));
  auto refused = apply({moved(2, theirs, StateType::Running), foreign_line, foreign_task_line, foreign_task_id,
                        w::Artifact{6, make_id(8), theirs, "md", std::nullopt, "x"},
                        w::Artifact{7, their_artifact, std::nullopt, "md", std::nullopt, "overwrite"},
                        logs(8, 1)});
  ASSERT_TRUE(refused) << refused.error().message();
  ASSERT_EQ(refused->rejected.size(), 6u);
  EXPECT_EQ(refused->rejected[0].reason, "invalid task run of another run");
  EXPECT_EQ(refused->rejected[1].reason, "invalid log line of another run");
  EXPECT_EQ(refused->rejected[2].reason, "invalid log line of a task run of another run");
  EXPECT_EQ(refused->rejected[3].reason, "invalid log line of a task run of another run");
  EXPECT_EQ(refused->rejected[4].reason, "invalid artifact of a task run of another run");
  EXPECT_EQ(refused->rejected[5].reason, "invalid artifact of another run");
  EXPECT_EQ(refused->applied, 1u);
  EXPECT_EQ(refused->last_seq, 8);
  EXPECT_EQ(one("SELECT COUNT(*) FROM log WHERE run_id = " + std::to_string(other)), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM log WHERE run_id = " + std::to_string(run)), "1");
  EXPECT_EQ(one("SELECT state_type IS NULL FROM task_run WHERE id = " + their_task_run), "1");
  EXPECT_EQ(one("SELECT data FROM artifact"), "\"theirs\"");
}

TEST_F(ReportTest, LogsResolveTaskRunsByExternalIdAndArtifactsFallBackToTheRun) {
  const Id t = make_id(1), unknown = make_id(2);
  auto r = apply({created(1, t, "t-0"), logs(2, 2, t), logs(3, 1, unknown),
                  w::Artifact{4, make_id(3), unknown, "md", std::string("k"), tolvane_core::json::Value()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(one("SELECT COUNT(*) FROM log WHERE task_run_id IS NOT NULL"), "2");
  EXPECT_EQ(one("SELECT COUNT(*) FROM log WHERE task_run_id IS NULL"), "1");
  EXPECT_EQ(one("SELECT (task_run_id IS NULL) || ',' || data FROM artifact"), "1,null");
}

// A long batch of lines (written in multi-row chunks) keeps its order, its task run per line
// and the last line's id; so does a task run moved by a later report (its prior state read once).
TEST_F(ReportTest, LongLogBatchesKeepOrderAndTheLastLineId) {
  const Id t = make_id(1);
  auto first = apply({created(1, t, "t-0"), moved(2, t, StateType::Pending), moved(3, t, StateType::Running)});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->transitions.size(), 2u);
  auto r = apply({logs(4, 130, t), logs(5, 3), moved(6, t, StateType::Completed, 2'000'000)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->logs_appended, 133u);
  EXPECT_EQ(std::to_string(*r->last_log_id), one("SELECT MAX(id) FROM log"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM log WHERE task_run_id IS NOT NULL"), "130");
  EXPECT_EQ(one("SELECT group_concat(message, ',') FROM (SELECT message FROM log WHERE id IN "
                "(SELECT MIN(id) + 63 FROM log UNION SELECT MIN(id) + 64 FROM log UNION SELECT MAX(id) FROM log) "
                "ORDER BY id)"),
            "m63,m64,m2");
  ASSERT_EQ(r->state_changes.size(), 1u);
  EXPECT_EQ(r->state_changes[0].first, std::optional<std::string>("Running"));
  EXPECT_EQ(r->state_changes[0].second, "Completed");
}

// The outcome is built from what the report wrote, not read back: every task run it lists must
// equal the stored row read afresh, whatever path made it (created here, created earlier and
// moved here, a resent creation, another run's task run, a refused move, forced moves, details
// of every JSON kind, checkpoints, a first state before the row's creation time). The history
// rows (written many per statement) keep the order of the moves.
TEST_F(ReportTest, OutcomeEqualsTheStoredTaskRuns) {
  namespace json = tolvane_core::json;
  const int64_t other = new_run(state_at(StateType::Pending, 1));
  const Id a = make_id(1), b = make_id(2), c = make_id(3), d = make_id(4), theirs = make_id(9);
  ASSERT_TRUE(apply({created(1, theirs, "x-0")}, other));
  auto rich = [](StateType t, int64_t ts, bool checkpoint) {
    State s = state_at(t, ts);
    s.message = "caf\xc3\xa9 \"quoted\"";
    json::Object det;
    det.insert_or_assign("ratio", json::Value(0.1));
    det.insert_or_assign("big", json::Value(int64_t{9007199254740993}));
    det.insert_or_assign("neg", json::Value(int64_t{-5}));
    det.insert_or_assign("list", json::Value(json::Array{json::Value(1), json::Value("x"), json::Value()}));
    if (checkpoint) {
      det.insert_or_assign("checkpoint", json::Value::object({{"result_ref", "ref-1"}, {"input_hash", "h-1"}}));
    }
    s.details = std::move(det);
    return s;
  };
  w::TaskRunCreated with_parents{3, b, "b", "tb", "b-0", {a}, 2};
  auto first = apply({created(1, a, "a-0"), w::TaskRunTransition{2, a, rich(StateType::Pending, 5, false), false},
                      with_parents, moved(4, b, StateType::Pending, 7), created(5, d, "d-0")});
  ASSERT_TRUE(first) << first.error().message();

  auto r = apply({created(6, a, "a-again"), w::TaskRunTransition{7, a, rich(StateType::Running, 10, true), false},
                  moved(8, a, StateType::Completed, 30), moved(9, b, StateType::Pending, 8),  // refused: duplicate
                  created(10, c, "c-0"), w::TaskRunTransition{11, c, rich(StateType::Failed, 3, false), true},
                  created(12, theirs, "mine-0"), logs(13, 70, a), logs(14, 2, c),
                  w::TaskRunTransition{15, d, state_at(StateType::Pending, 2, "Queued"), false}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->rejected.empty());  // the refused move of b is dropped

  auto stored = store->write([&](tolvane_store::Connection& conn) -> std::expected<std::vector<tolvane_core::TaskRun>, tolvane_store::StoreError> {
    std::vector<tolvane_core::TaskRun> out;
    for (const auto& t : r->task_runs) {
      auto one_run = w::read_task_run(conn, t.external_id);
      if (!one_run) return std::unexpected(one_run.error());
      if (*one_run) out.push_back(**one_run);
    }
    return out;
  });
  ASSERT_TRUE(stored);
  ASSERT_EQ(r->task_runs.size(), 5u);
  ASSERT_EQ(stored->size(), r->task_runs.size());
  for (std::size_t i = 0; i < stored->size(); ++i) {
    EXPECT_EQ(r->task_runs[i], (*stored)[i]) << "task run " << i << " (" << r->task_runs[i].name << ")";
  }
  // In the order first touched: a, b (refused move), c, theirs, d.
  std::vector<std::string> names;
  for (const auto& t : r->task_runs) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"t", "b", "t", "t", "t"}));
  EXPECT_EQ(r->task_runs[0].result_ref, std::optional<std::string>("ref-1"));
  EXPECT_EQ(r->task_runs[2].created_at, 3);
  EXPECT_EQ(r->task_runs[3].run_id, other);
  EXPECT_EQ(r->task_runs[4].state.name, "Queued");
  using Change = std::pair<std::optional<std::string>, std::string>;
  // A task run with no state reads as Pending and was counted Pending when it was made: theirs,
  // touched again, and d, moved into Pending, change no count.
  EXPECT_EQ(r->state_changes, (std::vector<Change>{{"Pending", "Completed"}, {std::nullopt, "Failed"}}));

  EXPECT_EQ(one("SELECT group_concat(t.dynamic_key || ':' || s.type || '@' || s.timestamp, ',') FROM "
                "(SELECT * FROM task_run_state ORDER BY id) s JOIN task_run t ON t.id = s.task_run_id"),
            "a-0:Pending@5,b-0:Pending@7,a-0:Running@10,a-0:Completed@30,c-0:Failed@3,d-0:Pending@2");
  EXPECT_EQ(std::to_string(*r->last_log_id), one("SELECT MAX(id) FROM log"));
  EXPECT_EQ(r->logs_appended, 72u);
  // Row ids in creation order, with no gaps (task runs made by a report go in at its end).
  EXPECT_EQ(one("SELECT group_concat(id || ':' || dynamic_key, ',') FROM (SELECT * FROM task_run ORDER BY id)"),
            "1:x-0,2:a-0,3:b-0,4:d-0,5:c-0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM task_run WHERE state_type IS NULL AND state_details = '{}'"), "1");  // theirs
}

// Row ids at the top of the range: the last one is given out once, then the database places the
// rest (it picks a free id at random), and the answers still match the rows.
TEST_F(ReportTest, TaskRunIdsAtTheTopOfTheRange) {
  sql("INSERT INTO task_run (id, external_id, run_id, name, task_key, dynamic_key, created_at) "
      "VALUES (9223372036854775806, x'00', " + std::to_string(run) + ", 'n', 'k', 'top', 0)");
  const Id a = make_id(1), b = make_id(2);
  auto r = apply({created(1, a, "a-0"), created(2, b, "b-0"), moved(3, b, StateType::Pending)});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->task_runs.size(), 2u);
  EXPECT_EQ(r->task_runs[0].id, INT64_MAX);
  EXPECT_EQ(std::to_string(r->task_runs[1].id),
            one("SELECT id FROM task_run WHERE dynamic_key = 'b-0' AND state_type = 'Pending'"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM task_run_state s JOIN task_run t ON t.id = s.task_run_id "
                "WHERE t.dynamic_key = 'b-0'"),
            "1");
}

// A task run made in one report and moved in a later one: the index counted it Pending at its
// creation (a row without a state is Pending, as a start-up counts it), so its first move leaves
// Pending. With 16 threads calling tasks a creation often ends one report and its moves begin the
// next: /api/counts kept a few task runs Pending for good that the table held Completed.
TEST_F(ReportTest, AMoveInALaterReportLeavesThePendingItsCreationCounted) {
  const Id t = make_id(1);
  auto made = apply({created(1, t, "t-0")});
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(made->state_changes.size(), 1u);
  EXPECT_EQ(made->state_changes[0], (std::pair<std::optional<std::string>, std::string>{std::nullopt, "Pending"}));
  auto moved_on = apply({moved(2, t, StateType::Pending), moved(3, t, StateType::Running)});
  ASSERT_TRUE(moved_on) << moved_on.error().message();
  ASSERT_EQ(moved_on->state_changes.size(), 1u);
  EXPECT_EQ(moved_on->state_changes[0],
            (std::pair<std::optional<std::string>, std::string>{std::string("Pending"), "Running"}));
  // A deletion's counts take the stateless row as Pending too.
  const Id u = make_id(2);
  ASSERT_TRUE(apply({created(4, u, "u-0")}));
  auto states = store->write([&](tolvane_store::Connection& c) { return w::task_run_states(c, run); });
  ASSERT_TRUE(states) << states.error().message();
  EXPECT_EQ(*states, (w::TaskRunStates{{"Pending", 1}, {"Running", 1}}));
}

}  // namespace
}  // namespace store_test
