// Run creation with unique-key admission, batch creation, the lease claim and the small run updates.
#include "cmd_helpers.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "store/commands/commands.hpp"
#include "store/leased.hpp"
#include "store/read/on_connection.hpp"

namespace store_test {
namespace {

using tolvane_store::error::Kind;

// Runs the store's commands for runs against the fixture's database and checks both the returned
// result and the rows left behind. Tests set up rows through commands or raw SQL, call the
// command, then read columns back as text. The later tests compare two routes to the same outcome:
// a hand-off with the separate reads, a first state given at creation with a later transition, and
// a returned record with the stored row. Several queries have no WHERE clause, so they rely on the
// run table holding just the runs their own test made.
class RunCmdTest : public CmdTest {
 protected:
  // Builds the smallest request on the fixture's flow, so that the unique check and the first
  // state are all that differ between calls. On success the pair starts with the row id, which the
  // tests use to find the run again.
  std::expected<std::pair<int64_t, Id>, tolvane_store::StoreError> create(std::optional<w::UniqueCheck> u,
                                                                          std::optional<State> st = std::nullopt) {
    w::CreateRun r;
    r.flow_id = flow;
    r.name = "r";
    r.unique = std::move(u);
    r.state = std::move(st);
    return tolvane_store::create_run_full(*store, r);
  }
};

TEST_F(RunCmdTest, UniqueKeyAdmission) {
  // Holders: one without state, one Completed, one Running; newest wins the conflict.
  auto none = create(w::UniqueCheck{"k", {}, std::nullopt});
  ASSERT_TRUE(none);
  EXPECT_EQ(one("SELECT unique_key FROM run WHERE id = " + std::to_string(none->first)), "k");
  // An empty state list makes every holder count, even this one, which has no state at all.
  auto again = create(w::UniqueCheck{"k", {}, std::nullopt});
  ASSERT_FALSE(again);
  // Has to be an ASSERT: the next line follows the pointer from get<UniqueConflict>(), which needs
  // the error to be of that kind.
  ASSERT_EQ(again.error().kind(), Kind::UniqueConflict);
  EXPECT_EQ(again.error().get<tolvane_store::error::UniqueConflict>()->existing, none->first);
  EXPECT_EQ(again.error().message(), "run " + std::to_string(none->first) + " already holds the unique key");

  sql("UPDATE run SET state_type = 'Completed'");
  // Completed is not listed, so the first run stops blocking the key and the second create passes.
  // The second run is Scheduled, which is listed, so it blocks the third.
  const std::vector<std::string> active = {"Scheduled", "Pending", "Running", "Paused", "Cancelling"};
  auto second = create(w::UniqueCheck{"k", active, std::nullopt}, state_at(StateType::Scheduled, 1));
  ASSERT_TRUE(second) << second.error().message();
  auto third = create(w::UniqueCheck{"k", active, std::nullopt});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().get<tolvane_store::error::UniqueConflict>()->existing, second->first);
  // With every state counting, the conflict names the higher row id.
  auto any = create(w::UniqueCheck{"k", {}, std::nullopt});
  ASSERT_FALSE(any);
  EXPECT_EQ(any.error().get<tolvane_store::error::UniqueConflict>()->existing, second->first);

  // `since`: a holder created exactly then conflicts, one a microsecond earlier does not.
  const int64_t created = std::stoll(one("SELECT created_at FROM run WHERE id = " + std::to_string(second->first)));
  EXPECT_FALSE(create(w::UniqueCheck{"k", {}, created}));
  // With the bound moved past the creation of both holders neither counts, and the key can be
  // taken again.
  EXPECT_TRUE(create(w::UniqueCheck{"k", {}, created + 1'000'000'000}));
  // Without a check nothing conflicts and no key is stored.
  auto plain = create(std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(one("SELECT unique_key IS NULL FROM run WHERE id = " + std::to_string(plain->first)), "1");
}

TEST_F(RunCmdTest, FirstStateAndScheduleFireUniqueness) {
  // Running is not a state a run may start in. The row is inserted before the state is refused, so
  // the count below shows that the insert was undone too.
  auto running = create(std::nullopt, state_at(StateType::Running, 1));
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().message(), "transition rejected: invalid-entry");
  EXPECT_EQ(one("SELECT COUNT(*) FROM run"), "0");  // rolled back with its command

  auto pending = create(std::nullopt, state_at(StateType::Pending, 1));
  ASSERT_TRUE(pending);
  // Joins the run's state with the size of the history table: one creation with a state leaves
  // exactly one history row.
  EXPECT_EQ(one("SELECT state_type || ',' || (SELECT COUNT(*) FROM run_state) FROM run"), "Pending,1");
  EXPECT_EQ(one("SELECT length(external_id) FROM run"), "16");

  w::CreateRun r;
  r.flow_id = flow;
  r.name = "s";
  r.schedule_id = 7;
  r.scheduled_time = 100;
  ASSERT_TRUE(tolvane_store::create_run_full(*store, r));
  // The same schedule id and time a second time break a database constraint. No unique check was
  // given, so the error is of kind Sqlite and not UniqueConflict.
  auto dup = tolvane_store::create_run_full(*store, r);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), Kind::Sqlite);
  // Without a schedule id, the same scheduled time of 100 may be used again.
  r.schedule_id.reset();
  EXPECT_TRUE(tolvane_store::create_run_full(*store, r));

  r.flow_id = 9999;  // no such flow
  auto orphan = tolvane_store::create_run_full(*store, r);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");
}

TEST_F(RunCmdTest, CreateRunsIsAllOrNothing) {
  w::CreateRun a;
  a.flow_id = flow;
  a.name = "a";
  a.unique = w::UniqueCheck{"same", {}, std::nullopt};
  // Copies the key as well, so b conflicts with the row that a has just inserted in the same
  // batch, and a has to be undone with it.
  w::CreateRun b = a;
  b.name = "b";
  auto r = tolvane_store::create_runs(*store, {a, b});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::UniqueConflict);
  EXPECT_EQ(one("SELECT COUNT(*) FROM run"), "0");
  b.unique->key = "other";
  auto ok = tolvane_store::create_runs(*store, {a, b});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  // Row ids rise along the result: the first entry has the lower one.
  EXPECT_LT((*ok)[0].first, (*ok)[1].first);
}

TEST_F(RunCmdTest, LeaseClaim) {
  const int64_t run = new_run();
  // The claim returns the new lease, which grows by one each time: 1 here, 2 on the next line.
  // value_or(-1) turns an error into a number no claim gives.
  EXPECT_EQ(tolvane_store::claim_run(*store, run, "server", 2, "h1").value_or(-1), 1);
  // Claiming again needs no release first. The missing arguments are treated differently: the
  // processor is cleared to NULL, while the source hash keeps the earlier "h1".
  EXPECT_EQ(tolvane_store::claim_run(*store, run, "w1", std::nullopt, std::nullopt).value_or(-1), 2);
  // The processor is tested with IS NULL because joining a NULL with || would make the whole
  // result NULL.
  EXPECT_EQ(one("SELECT host || ',' || (processor IS NULL) || ',' || source_hash || ',' || lease FROM run"),
            "w1,1,h1,2");
  // Unlike the hand-off below, a plain claim reports a missing run as an error.
  auto missing = tolvane_store::claim_run(*store, run + 1, "server", 0, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "query returned no rows");
}

// The engine's hand-off claims a run that is there and comes back without a run for one that is
// not (deleted while an engine's request held it), writing nothing.
TEST_F(RunCmdTest, HandOffOfARunThatIsGoneClaimsNothing) {
  const int64_t run = new_run(state_at(StateType::Scheduled, 1));
  const int64_t deleted = new_run(state_at(StateType::Scheduled, 1));
  ASSERT_TRUE(tolvane_store::delete_run(*store, deleted).value_or(false));
  auto request = [](int64_t id) {
    tolvane_store::HandOffRequest r;
    r.run_id = id;
    r.engine_pid = 4242;
    r.engine_id = "engine-1-0";
    r.host = "server";
    r.processor = 1;
    return r;
  };
  // Two ways to be gone: a run that was deleted, and an id that was never given out.
  for (int64_t gone : {deleted, run + 1000}) {
    auto h = tolvane_store::hand_off_run(*store, request(gone));
    ASSERT_TRUE(h) << h.error().message();
    // The call itself succeeds; the empty run is what tells the engine there is nothing to start.
    EXPECT_FALSE(h->run) << gone;
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM run"), "1");
  auto h = tolvane_store::hand_off_run(*store, request(run));
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_TRUE(h->run);
  // The lease is 1, so the two attempts on missing runs did not touch this one.
  EXPECT_EQ(h->run->lease, 1);
  EXPECT_EQ(one("SELECT engine_id || ',' || engine_pid || ',' || host || ',' || processor || ',' || lease FROM run"),
            "engine-1-0,4242,server,1,1");
}

// What the hand-off reads for the work answer is what the run's, its flow's, its next pass's and
// its checkpoints' own reads give: a plain run, one with parameters, tags and flow options, a
// crash rerun that takes its parent's checkpoints, runs whose checkpoints are only a handed-down
// list or only a task run of their own, JSON columns that do not read, an ended run.
TEST_F(RunCmdTest, HandOffReadsWhatTheFullReadsGive) {
  namespace read = tolvane_store::read;
  const int64_t plain = new_run(state_at(StateType::Scheduled, 1));
  const int64_t rich = new_run(state_at(StateType::Pending, 1));
  sql("UPDATE run SET parameters = '{\"b\":[1,{\"c\":null}],\"a\":\"x\"}', "
      "tags = '[\"t\",\"tolvane:force\"]', report_seq = 7 WHERE id = " + std::to_string(rich));
  // There is no WHERE clause and the runs share the fixture's flow, so each hand-off below carries
  // these options, the plain run's too.
  sql("UPDATE flow SET options = '{\"retries\":2,\"runs_on\":\"server\"}'");
  const int64_t parent = new_run(state_at(StateType::Crashed, 1));
  const int64_t rerun = new_run(state_at(StateType::Scheduled, 1));
  // The rerun is tied to its parent in two columns: parent_run_id, and created_by in the form
  // 'crash:' followed by the parent's id.
  sql("UPDATE run SET parent_run_id = " + std::to_string(parent) + ", created_by = 'crash:" + std::to_string(parent) +
      "' WHERE id = " + std::to_string(rerun));
  // Gives the parent checkpoint tk-0 in pass 0 and the rerun its own tk-1 in pass 2. The rerun
  // should then see both, and its next pass should be 3.
  sql("INSERT INTO task_run (external_id, run_id, name, task_key, dynamic_key, created_at, state_type, state_name, "
      "state_timestamp, result_ref, input_hash, pass) VALUES (randomblob(16), " + std::to_string(parent) +
      ", 't', 'tk', 'tk-0', 1, 'Completed', 'Completed', 1, 'ref-0', 'h0', 0), (randomblob(16), " +
      std::to_string(rerun) + ", 't', 'tk', 'tk-1', 1, 'Completed', 'Completed', 1, 'ref-1', 'h1', 2)");
  const int64_t handed = new_run(state_at(StateType::Scheduled, 1));
  // A handed-down list is stored in kv, under a key that ends in the run's id. This run has no
  // task runs, so the list is its one source of checkpoints.
  sql("INSERT INTO kv (key, value, updated_at) VALUES ('run.checkpoints:" + std::to_string(handed) +
      "', '[{\"dynamic_key\":\"k\",\"task_key\":\"t\",\"input_hash\":\"h\",\"result_ref\":\"kv-k\","
      "\"run_id\":1,\"pass\":0}]', 1)");
  const int64_t own = new_run(state_at(StateType::Scheduled, 1));
  sql("INSERT INTO task_run (external_id, run_id, name, task_key, dynamic_key, created_at, state_type, state_name, "
      "state_timestamp, result_ref, input_hash, pass) VALUES (randomblob(16), " + std::to_string(own) +
      ", 't', 'tk', 'tk-2', 1, 'Completed', 'Completed', 1, 'ref-2', 'h2', 0)");
  const int64_t odd = new_run(state_at(StateType::Scheduled, 1));
  // Parameters of the wrong shape, tags that do not parse and an unknown state type: both routes
  // must fall back to the same defaults.
  sql("UPDATE run SET parameters = '[1]', tags = '{bad', state_type = 'Nonsense' WHERE id = " + std::to_string(odd));
  const int64_t ended = new_run(state_at(StateType::Completed, 1));

  for (int64_t id : {plain, rich, rerun, handed, own, odd, ended}) {
    SCOPED_TRACE(id);
    tolvane_store::HandOffRequest request;
    request.run_id = id;
    request.engine_id = "engine-1-0";
    request.host = "server";
    // The hand-off has to come before the full read. It raises the lease, so a row read earlier
    // would be one behind in the lease comparison.
    auto h = tolvane_store::hand_off_run(*store, request);
    ASSERT_TRUE(h) << h.error().message();
    ASSERT_TRUE(h->run);
    // The result is an expected holding an optional, hence the double check and the double
    // dereference. The reference taken next stays valid only as long as this variable lives.
    auto full = store->with_reader([&](tolvane_store::Connection& c) { return read::run_on(c, id); });
    ASSERT_TRUE(full && *full);
    const tolvane_core::Run& run = **full;
    auto flow = store->get_flow(run.flow_id);
    ASSERT_TRUE(flow && *flow);
    const tolvane_store::HandedRun& got = *h->run;
    EXPECT_EQ(got.id, run.id);
    EXPECT_EQ(got.external_id.to_string(), run.external_id.to_string());
    EXPECT_EQ(got.name, run.name);
    EXPECT_EQ(tolvane_core::json::Value(got.parameters), tolvane_core::json::Value(run.parameters));
    EXPECT_EQ(got.tags, run.tags);
    EXPECT_EQ(got.state_type, run.state.type);
    EXPECT_EQ(got.report_seq, run.report_seq);
    EXPECT_EQ(got.lease, run.lease);
    EXPECT_EQ(got.project, (*flow)->project);
    EXPECT_EQ(got.flow, (*flow)->name);
    EXPECT_EQ(tolvane_core::json::Value(got.options), tolvane_core::json::Value((*flow)->options));
    // An ended run is still handed over, but with no checkpoints; its pass is not compared.
    if (id == ended) {
      EXPECT_TRUE(h->checkpoints.empty());
      continue;
    }
    auto pass = store->next_pass(id);
    ASSERT_TRUE(pass);
    EXPECT_EQ(h->pass, *pass);
    auto checkpoints = store->with_reader([&](tolvane_store::Connection& c) { return read::checkpoints_on(c, id); });
    ASSERT_TRUE(checkpoints);
    EXPECT_EQ(h->checkpoints, *checkpoints);
  }
  // The rerun and the runs with checkpoints of their own are what the table is for: their reads
  // are not empty.
  auto again = [&](int64_t id) {
    return tolvane_store::hand_off_run(
        *store, tolvane_store::HandOffRequest{id, std::nullopt, "e", "server", std::nullopt, std::nullopt});
  };
  auto rerun_h = again(rerun);
  ASSERT_TRUE(rerun_h && rerun_h->run);
  // One more than the rerun's highest stored pass: its own task run has pass 2.
  EXPECT_EQ(rerun_h->pass, 3);
  // ref-0 comes from the crashed parent and ref-1 from the rerun itself.
  EXPECT_EQ(rerun_h->checkpoints.size(), 2u);
  for (auto [id, ref] : {std::pair{handed, "kv-k"}, std::pair{own, "ref-2"}}) {
    auto h = again(id);
    ASSERT_TRUE(h && h->run);
    ASSERT_EQ(h->checkpoints.size(), 1u) << id;
    EXPECT_EQ(h->checkpoints[0].result_ref, ref);
  }
}

TEST_F(RunCmdTest, SmallUpdatesAndBulkTransitions) {
  const int64_t a = new_run(state_at(StateType::Scheduled, 1));
  const int64_t b = new_run(state_at(StateType::Completed, 1));
  ASSERT_TRUE(tolvane_store::merge_run_attributes(*store, a, R"({"x":1,"y":{"z":2}})").value_or(false));
  // A null in the patch removes the key instead of storing a null, and keys the patch does not
  // name are kept: x goes and y stays.
  ASSERT_TRUE(tolvane_store::merge_run_attributes(*store, a, R"({"x":null})").value_or(false));
  EXPECT_EQ(one("SELECT attributes FROM run WHERE id = " + std::to_string(a)), R"({"y":{"z":2}})");
  // Here the result must be an error, as the patch does not parse; the stored attributes stay as
  // they were.
  EXPECT_FALSE(tolvane_store::merge_run_attributes(*store, a, "{bad"));
  EXPECT_EQ(one("SELECT attributes FROM run WHERE id = " + std::to_string(a)), R"({"y":{"z":2}})");
  // value_or(true) would turn an error into true, so this asks for a successful answer of false:
  // the run does not exist.
  EXPECT_FALSE(tolvane_store::merge_run_attributes(*store, 999, "{}").value_or(true));

  EXPECT_TRUE(tolvane_store::reschedule_run(*store, a, 50, R"({"p":1})").value_or(false));
  // An ended run cannot be rescheduled. That is an answer of false and not an error.
  EXPECT_FALSE(tolvane_store::reschedule_run(*store, b, 50, "{}").value_or(true));

  // The bulk call skips what it cannot move, instead of failing as a whole: b has already ended
  // and 999 does not exist. Only the ids that moved come back.
  auto moved = tolvane_store::transition_runs(*store, {a, b, 999}, state_at(StateType::Cancelled, 5));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, std::vector<int64_t>{a});
}

// A run created with its first state is stored as a run created without one and then moved into
// that state: the same columns (but its ids and creation time) and the same history.
TEST_F(RunCmdTest, FirstStateIsStoredAsATransitionFromNoStateWouldStoreIt) {
  State detailed = state_at(StateType::Scheduled, 1'000, "Late");
  detailed.message = "waiting";
  // Nested values of several kinds (integer, fraction, text, null) would show a difference in how
  // the two routes write details as JSON.
  detailed.details = tolvane_core::json::parse(R"({"k":[1,2.5,"x"],"n":{"m":null}})")->as_object();
  // The list mixes named variants of Scheduled with ended states. Running is absent because a run
  // cannot start in it, as the test of first states shows.
  const std::vector<State> firsts = {detailed,
                                     state_at(StateType::Scheduled, 2'000, "AwaitingRetry"),
                                     state_at(StateType::Pending, 3'000),
                                     state_at(StateType::Completed, 4'000),
                                     state_at(StateType::Failed, 5'000),
                                     state_at(StateType::Crashed, 6'000)};
  std::vector<std::string> columns;
  // Ordering by cid gives the names in the order SELECT * returns the columns, so one index fits
  // both. Because the list is read from the schema, a column added later is compared as well.
  for (const auto& r : rows("SELECT name FROM pragma_table_info('run') ORDER BY cid")) columns.push_back(r[0]);
  auto stored = [&](int64_t id) {
    std::vector<std::string> out;
    const auto r = rows("SELECT * FROM run WHERE id = " + std::to_string(id));
    EXPECT_EQ(r.size(), 1u);
    // EXPECT_EQ does not stop the test, so the loop itself must guard against reading r[0] when no
    // row came back.
    for (std::size_t i = 0; !r.empty() && i < columns.size(); ++i) {
      if (columns[i] == "id" || columns[i] == "external_id" || columns[i] == "created_at") continue;
      out.push_back(columns[i] + "=" + r[0][i]);
    }
    return out;
  };
  // Leaves out the history row's own id and its run id, which differ between the two runs.
  auto history = [&](int64_t id) {
    return rows("SELECT type, name, message, details, timestamp FROM run_state WHERE run_id = " +
                std::to_string(id) + " ORDER BY id");
  };
  for (const State& first : firsts) {
    SCOPED_TRACE(first.name);
    w::CreateRun r;
    r.flow_id = flow;
    r.name = "r";
    r.parameters = R"({"p":1})";
    r.tags = R"(["t"])";
    r.created_by = "schedule";
    r.priority = 3;
    r.attempt = 2;
    // The test makes twelve runs, none meant as number 77; the create succeeds all the same, so
    // the parent id need not name a stored run.
    r.parent_run_id = 77;
    auto plain = tolvane_store::create_run_full(*store, r);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(tolvane_store::transition_run(*store, plain->first, first, false));
    // Set only after the plain run has been created, which must start without a state. Everything
    // else in the request is the same for both.
    r.state = first;
    auto direct = tolvane_store::create_run_full(*store, r);
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(stored(direct->first), stored(plain->first));
    EXPECT_EQ(history(direct->first), history(plain->first));
    // Two empty histories would also be equal, so the size is checked on its own.
    EXPECT_EQ(history(direct->first).size(), 1u);
  }
}

// The record create_run_record answers is the run as a read of the stored row gives it, with and
// without a first state; a refused first state stores nothing, and a run that cannot be inserted
// reports that before the refusal.
TEST_F(RunCmdTest, CreatedRunRecordMatchesTheStoredRun) {
  // The group is a column of the flow, so the record has to take it from the flow passed in; the
  // last check of the loop looks for it.
  sql("UPDATE flow SET flow_group = 'g' WHERE id = " + std::to_string(flow));
  State first = state_at(StateType::Completed, 9'000);
  first.message = "done";
  first.details = tolvane_core::json::parse(R"({"a":{"b":[true,1.5]}})")->as_object();
  w::CreateRun r;
  r.flow_id = flow;
  r.name = "rec";
  r.parameters = R"({"x":[1,2],"y":"z"})";
  r.tags = R"(["a","b"])";
  r.schedule_id = 4;
  r.scheduled_time = 123;
  r.backfill_id = 5;
  r.unique = w::UniqueCheck{"key", {}, std::nullopt};
  // One creation attempt: what varies in the request and how it should end.
  struct Case {
    std::optional<State> state;
    std::optional<int64_t> flow;  // instead of the fixture's flow
    std::string error;            // empty: created
  };
  const std::vector<Case> cases = {
      {first, std::nullopt, ""},
      {std::nullopt, std::nullopt, ""},
      {state_at(StateType::Running, 1), std::nullopt, "transition rejected: invalid-entry"},
      {state_at(StateType::Running, 1), 9999, "FOREIGN KEY constraint failed"},
  };
  int64_t time = 123;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    r.state = k.state;
    r.flow_id = k.flow.value_or(flow);
    // Each case needs its own time and key: the first uses 124 and "key124", the next 125 and
    // "key125". Reusing them would make a later case fail on the schedule's constraint or on the
    // unique key instead of for its own reason.
    r.scheduled_time = ++time;
    r.unique->key = "key" + std::to_string(time);
    // Counts runs and history rows together, so that a refused case can show it left neither
    // behind.
    const std::string before = one("SELECT COUNT(*) FROM run") + "," + one("SELECT COUNT(*) FROM run_state");
    using Pair = std::pair<tolvane_core::Run, std::optional<tolvane_core::Run>>;
    auto got = store->write([&](tolvane_store::Connection& c) -> std::expected<Pair, tolvane_store::StoreError> {
      // Reads the fixture's flow, not r.flow_id. With 9999 this lookup would end in NotFound, and
      // the case would never reach the insert it is about.
      auto f = tolvane_store::read::flow_on(c, flow);
      if (!f || !*f) return std::unexpected(tolvane_store::StoreError(tolvane_store::error::NotFound{"flow"}));
      auto made = w::create_run_record(c, r, **f);
      if (!made) return std::unexpected(made.error());
      // Reads on the connection that has just written, so the new row is visible before the write
      // call has finished.
      auto back = tolvane_store::read::run_on(c, made->id);
      if (!back) return std::unexpected(back.error());
      return Pair{std::move(*made), std::move(*back)};
    });
    if (!k.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), k.error);
      EXPECT_EQ(one("SELECT COUNT(*) FROM run") + "," + one("SELECT COUNT(*) FROM run_state"), before);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->second);
    // Used only for the failure message: it prints both records as JSON. Inside the inner lambda,
    // w is the JSON writer and hides the namespace of the same name.
    auto text = [](const tolvane_core::Run& run) {
      return tolvane_core::json::write_to_string([&](auto& w) { write_json(w, run); });
    };
    // Compares whole records, so a field that create_run_record fills differently from the stored
    // row fails here without a check of its own.
    EXPECT_EQ(got->first, *got->second) << text(got->first) << "\n" << text(*got->second);
    EXPECT_EQ(got->first.group, "g");
  }
}

}  // namespace
}  // namespace store_test
