// The flow endpoints against a real server: the list with its filters, triggers and recent runs,
// one flow's summary, and deletion (live flows refused; queued runs dequeued, engines told to
// stop, slots freed, the stream told).
#include <gtest/gtest.h>

#include <set>

#include "core/json/write.hpp"
#include "core/time.hpp"
#include "server/upkeep/retention.hpp"

#include "flows_fixture.hpp"

namespace flows_test {
namespace {

using FlowsApi = ApiTest;

// Flattens a list answer to "project/name" strings in the order the server sent them, so comparing
// the result checks the sorting as well as the membership.
std::vector<std::string> names(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& f : list.as_array()) out.push_back(f.as_object().at("project").as_string() + "/" +
                                                     f.as_object().at("name").as_string());
  return out;
}

// The reference points into `list`, so the parsed answer has to sit in a named variable for as
// long as the result is used. A miss is recorded with ADD_FAILURE because the ASSERT macros return
// void and can't be used in a function that returns a value.
const json::Object& find(const json::Value& list, const std::string& project, const std::string& name) {
  for (const auto& f : list.as_array()) {
    const auto& o = f.as_object();
    if (o.at("project").as_string() == project && o.at("name").as_string() == name) return o;
  }
  // Static, so that the reference handed back after a miss still refers to something once the call
  // has returned.
  static const json::Object none;
  ADD_FAILURE() << "no flow " << project << "/" << name;
  return none;
}

// Keeps order and repeats; the check that x is triggered by "y" twice depends on that.
std::vector<std::string> strings(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& s : v.as_array()) out.push_back(s.as_string());
  return out;
}

TEST_F(FlowsApi, ListsSummariesWithFiltersAndTriggers) {
  // x and z are made without a group and are listed under their project's name, "A"; e is given an
  // empty group on purpose and keeps it.
  const auto ax = flow("A", "x");
  // Names x three times, once in "flow" and twice in "flows", yet x lists y as a trigger only
  // twice: the entries of "flows" count one by one and the single "flow" adds none.
  flow("A", "y", R"({"after": {"flow": "x", "flows": ["x", "x"], "key": "day"}})", "g");
  // y stands in both "flow" and "flows" and gets z as a trigger once. z also names itself, which
  // shows up in its upstreams but not in its triggers.
  flow("A", "z", R"({"after": {"flow": "y", "flows": ["y", "z"]}})");
  flow("B", "x");
  flow("C", "e", "{}", "");
  // The priority is of the wrong type while fresh_within is a plain number. One unreadable option
  // drops them all, so this flow gets no health verdict either.
  flow("C", "bad", R"({"priority": "high", "fresh_within": 5})");
  serve([&](ServeConfig& c) { c.live_flows = {ax}; });

  auto all = get("/api/flows");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.header("content-type"), "application/json");
  auto list = parse(all.body);
  // The flows come back sorted by project and then name, not in the order they were made: C/e was
  // stored before C/bad.
  EXPECT_EQ(names(list), (std::vector<std::string>{"A/x", "A/y", "A/z", "B/x", "C/bad", "C/e"}));

  // The record's keys first, in the record's order, then the summary's.
  const std::vector<std::string> order = {
      "\"id\"",         "\"external_id\"", "\"project\"",      "\"name\"",       "\"module\"",   "\"source_dir\"",
      "\"description\"", "\"tags\"",       "\"group\"",        "\"parameter_schema\"", "\"options\"", "\"error\"",
      "\"created_at\"", "\"last_seen_at\"", "\"live\"",        "\"recent_runs\"", "\"triggers\"", "\"triggered_by\"",
      "\"upstreams\"",  "\"batch_key\"",   "\"schedules\"",    "\"health\""};
  // Cuts the raw text at the border between the first two flows. This works because A/x has no
  // runs and no schedules; two objects side by side inside the first flow would end the cut too
  // early.
  const std::string first = all.body.substr(0, all.body.find("},{"));
  std::size_t at = 0;
  for (const auto& k : order) {
    // Each search starts where the previous key was found, so a key that comes too early is not
    // found. Working on the text is what makes the order visible; further keys in between would go
    // unnoticed.
    auto p = first.find(k + ":", at);
    ASSERT_NE(p, std::string::npos) << k;
    at = p;
  }

  const auto& x = find(list, "A", "x");
  EXPECT_TRUE(x.at("live").as_bool());
  EXPECT_EQ(x.at("group").as_string(), "A");
  EXPECT_EQ(strings(x.at("triggers")), (std::vector<std::string>{"y", "y"}));  // listed twice upstream
  const auto& y = find(list, "A", "y");
  EXPECT_FALSE(y.at("live").as_bool());
  EXPECT_EQ(y.at("triggered_by").as_string(), "x");
  EXPECT_EQ(y.at("batch_key").as_string(), "day");
  EXPECT_EQ(strings(y.at("triggers")), (std::vector<std::string>{"z"}));
  const auto& z = find(list, "A", "z");
  EXPECT_EQ(strings(z.at("upstreams")), (std::vector<std::string>{"y", "z"}));
  EXPECT_TRUE(strings(z.at("triggers")).empty());  // naming itself adds nothing
  EXPECT_TRUE(z.at("batch_key").is_null());
  EXPECT_TRUE(find(list, "B", "x").at("triggers").as_array().empty());  // A's flows name A's x only
  EXPECT_EQ(find(list, "C", "e").at("group").as_string(), "");
  const auto& bad = find(list, "C", "bad");  // options that do not read: defaults
  EXPECT_TRUE(bad.at("health").is_null());
  EXPECT_TRUE(bad.at("upstreams").as_array().empty());
  EXPECT_TRUE(bad.at("triggered_by").is_null());
  EXPECT_EQ(bad.at("options").as_object().at("priority").as_string(), "high");  // as stored

  struct Case {
    std::string query;
    std::vector<std::string> flows;
  };
  // An empty project is a filter that matches nothing, not an absent filter. group=A leaves out y,
  // which is in "g", and group=C leaves out e, whose group is empty. Two filters must both match,
  // and a parameter the endpoint doesn't know is ignored.
  for (const auto& c : std::vector<Case>{{"project=A", {"A/x", "A/y", "A/z"}},
                                         {"project=", {}},
                                         {"project=nobody", {}},
                                         {"group=A", {"A/x", "A/z"}},
                                         {"group=C", {"C/bad"}},
                                         {"group=g&project=A", {"A/y"}},
                                         {"unknown=1", {"A/x", "A/y", "A/z", "B/x", "C/bad", "C/e"}}}) {
    auto r = get("/api/flows?" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(names(parse(r.body)), c.flows) << c.query;
  }
  // A group filter keeps triggers that fall outside the group.
  auto grouped = parse(get("/api/flows?group=A").body);
  // y is in group "g" and so isn't in this answer at all. The triggers therefore can't be worked
  // out from the filtered flows alone.
  EXPECT_EQ(strings(find(grouped, "A", "x").at("triggers")), (std::vector<std::string>{"y", "y"}));

  // A repeated filter is refused rather than letting the first or last value win.
  auto twice = get("/api/flows?project=A&project=B");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `project`");
}

TEST_F(FlowsApi, RecentRunsSchedulesAndOneFlow) {
  const auto f = flow("p", "many", R"({"fresh_within": 0})");
  std::vector<std::int64_t> ids;
  // Twelve runs and the two below make fourteen, of which the summary shows ten. Newest first,
  // `done` and the running one take the first two places and ids[11] comes third.
  for (int i = 0; i < 12; ++i) ids.push_back(run(f));
  run(f, StateType::Running);
  const auto done = run(f, StateType::Running);
  // The run goes through a real transition instead of being created as Completed, and position 3
  // of its entry then holds an integer, where a run that hasn't finished has null.
  ASSERT_TRUE(tolvane_store::transition_run(*store, done, State::make(StateType::Completed), true));
  // The schedule is put straight into the fixture's map under the flow's id, before the server
  // starts. The row and its JSON both carry the id 7 that is expected in the answer.
  schedules->rows[f] = {LoadedSchedule{7, f, true, "cron", parse(R"({"id": 7, "cron": "0 * * * *"})")}};
  serve();

  auto list = parse(get("/api/flows").body);
  const auto& s = list.as_array().at(0).as_object();
  const auto& recent = s.at("recent_runs").as_array();
  // ASSERT, because the lines below index into the array.
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent[0].as_array()[0].as_int(), done);
  EXPECT_EQ(recent[0].as_array()[1].as_string(), "Completed");
  EXPECT_TRUE(recent[0].as_array()[3].is_integer());
  EXPECT_EQ(recent[1].as_array()[1].as_string(), "Running");
  EXPECT_EQ(recent[2].as_array()[0].as_int(), ids[11]);
  EXPECT_TRUE(recent[2].as_array()[3].is_null());
  ASSERT_EQ(s.at("schedules").as_array().size(), 1u);
  EXPECT_EQ(s.at("schedules").as_array()[0].as_object().at("id").as_int(), 7);
  // fresh_within 0: the check is off, yet the verdict is shown.
  const auto& h = s.at("health").as_object();
  EXPECT_EQ(h.at("status").as_string(), "PASS");
  EXPECT_TRUE(h.at("reasons").as_array().empty());
  EXPECT_TRUE(h.at("last_completed_at").is_integer());
  EXPECT_TRUE(h.at("deadline").is_null());

  auto one = get("/api/flows/" + std::to_string(f));
  ASSERT_EQ(one.status, 200);
  // The single-flow endpoint must give exactly the entry of the list, so a field added to only one
  // of the two fails here.
  EXPECT_EQ(parse(one.body), list.as_array().at(0));

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // -1 is a well-formed number that no flow has, hence 404; "abc" below can't be read as an id at
  // all, hence 400.
  for (const auto& c : std::vector<Case>{{"/api/flows/999", 404, R"({"error":"flow not found"})"},
                                         {"/api/flows/-1", 404, R"({"error":"flow not found"})"}}) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  auto bad = get("/api/flows/abc");
  EXPECT_EQ(bad.status, 400);
  // rfind with position 0 matches only at the very start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(bad.body.rfind("Invalid URL: ", 0), 0u) << bad.body;
}

TEST_F(FlowsApi, DetailCountsOnlyACompletedRunWithAnEndTimeAsACompletion) {
  const auto f = flow("p", "f", R"({"fresh_within": 3600})");
  const auto r = run(f, StateType::Running);
  ASSERT_TRUE(tolvane_store::transition_run(*store, r, State::make(StateType::Completed), true));
  // Wipes the end time behind the store's normal transitions, leaving a run that is Completed but
  // doesn't say when. Each step returns its own error, so a failed prepare or bind fails the
  // ASSERT instead of passing for a successful update.
  ASSERT_TRUE(store->write([r](tolvane_store::Connection& c) -> std::expected<void, tolvane_store::StoreError> {
    auto st = c.cached("UPDATE run SET end_time = NULL WHERE id = ?1");
    if (!st) return std::unexpected(tolvane_store::StoreError(st.error()));
    if (auto b = st->bind(1, r); !b) return std::unexpected(tolvane_store::StoreError(b.error()));
    if (auto x = st->run(); !x) return std::unexpected(tolvane_store::StoreError(x.error()));
    return {};
  }));
  serve();
  auto s = parse(get("/api/flows/" + std::to_string(f)).body);
  EXPECT_TRUE(s.as_object().at("health").as_object().at("last_completed_at").is_null());
  EXPECT_EQ(s.as_object().at("health").as_object().at("status").as_string(), "PASS");  // younger than an hour
}

TEST_F(FlowsApi, DeleteRefusesLiveFlowsAndRemovesOthersWholly) {
  // The deleted flow has one run waiting, one held by an engine and one finished, as each is
  // cleaned up differently. The run of the kept flow has to survive all the checks below.
  const auto live = flow("p", "live");
  const auto f = flow("p", "gone");
  const auto keep = flow("p", "kept");
  const auto queued = run(f);
  const auto held = run(f, StateType::Running);
  const auto done = run(f, StateType::Completed);
  const auto other = run(keep);
  ASSERT_TRUE(tolvane_store::kv_set(*store, "run.input:" + std::to_string(held), R"({"answers":{},"v":2})"));
  serve([&](ServeConfig& c) { c.live_flows = {live}; });
  // Only unfinished runs are indexed. `done` is left out, which is why it is expected to vanish
  // from the store but not to appear in the pool's lists.
  index_run(queued);
  index_run(held, "engine-1");
  index_run(other);

  const auto seq = state->stream.latest();
  auto refused = call("DELETE", "/api/flows/" + std::to_string(live));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"flow is registered by the running server; stop serving it before deleting"})");
  // The star unwraps the store's result, and the check then asks whether the flow was found.
  EXPECT_TRUE(*store->get_flow(live));
  EXPECT_EQ(state->stream.latest(), seq);  // nothing published for a refusal

  // Gives the replay an event about a run that is about to go; without it the backlog check after
  // the deletion would have nothing old to catch.
  state->stream.publish("run.updated", std::to_string(held), json::Value::object({{"id", held}}));
  const auto before_delete = state->stream.latest();
  // Subscribed after that event, so the first thing this receiver can get is what the deletion
  // publishes.
  auto rx = state->stream.subscribe();
  auto ok = call("DELETE", "/api/flows/" + std::to_string(f));
  EXPECT_EQ(ok.status, 204);
  // The replay keeps nothing from before the deletion: a client coming back is told to resync.
  for (const auto& e : state->stream.backlog()) EXPECT_GT(e->seq, before_delete) << e->kind;
  EXPECT_EQ(ok.body, "");
  EXPECT_FALSE(*store->get_flow(f));
  for (auto id : {queued, held, done}) EXPECT_FALSE(*store->get_run(id)) << id;
  EXPECT_TRUE(*store->get_run(other));
  EXPECT_FALSE(*store->kv_get("run.input:" + std::to_string(held)));  // no answer left behind

  {
    // The scope releases the pool's mutex before the calls further down.
    std::lock_guard lk(pool->mu);
    // Compared as sets because the order in which runs are taken out isn't fixed. The stopped list
    // is compared as a vector, so a second stop of the same run would fail.
    EXPECT_EQ(std::set<std::int64_t>(pool->dequeued.begin(), pool->dequeued.end()),
              (std::set<std::int64_t>{queued, held}));
    EXPECT_EQ(pool->stopped, std::vector<std::int64_t>{held});  // only the run an engine holds
    EXPECT_EQ(std::set<std::int64_t>(pool->finished.begin(), pool->finished.end()),
              (std::set<std::int64_t>{queued, held}));  // slots and grants go back
  }
  EXPECT_FALSE(state->index.get(queued));
  EXPECT_FALSE(state->index.get(held));
  EXPECT_TRUE(state->index.get(other));
  // What the engine of a deleted run hears next: its heartbeat finds no active run and its report
  // is refused as a missing run, nothing written.
  EXPECT_FALSE(state->index.heartbeat(held));
  auto late = tolvane_store::apply_report(*store, held, {});
  // Must stop the test if the report was accepted, since error() may only be read from a result
  // that holds one.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), tolvane_store::error::Kind::NotFound);

  // try_recv doesn't wait, so the event has to be published before the 204 is answered.
  auto got = rx->try_recv();
  ASSERT_EQ(got.status, Broadcaster::Receiver::Status::Event);
  // A deletion is announced under the same kind as a registration; "deleted":true in the data
  // tells them apart.
  EXPECT_EQ(got.event->kind, "flow.registered");
  EXPECT_EQ(got.event->key, std::to_string(f));
  EXPECT_EQ(got.event->data, R"({"deleted":true,"id":)" + std::to_string(f) + "}");
  // One event stands for the whole deletion: the removed runs get none of their own on this
  // stream.
  EXPECT_EQ(rx->try_recv().status, Broadcaster::Receiver::Status::Empty);

  auto again = call("DELETE", "/api/flows/" + std::to_string(f));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"flow not found"})");
  EXPECT_EQ(get("/api/flows/" + std::to_string(f)).status, 404);
}

// Every deletion of runs takes their task runs off the task-run counts of GET /api/counts, as it
// takes the runs off the run counts: retention, DELETE of a run, of a flow and of a project. The
// counts are those start-up read from the store; after each deletion they are the table's.
TEST_F(FlowsApi, EveryDeletionTakesItsTaskRunsOffTheCounts) {
  // One flow for each way of deleting: aged loses its run to retention, kept loses one of two
  // runs, gone is deleted itself, and other goes with its project.
  const auto kept = flow("A", "kept"), aged = flow("A", "aged"), gone = flow("B", "gone"), other = flow("C", "other");
  // Writes one task run per given state. The counter makes the dynamic keys 't-0', 't-1' and so
  // on, and starts again with each call, so a run's states belong in a single call.
  auto task_runs = [&](std::int64_t run_id, std::initializer_list<const char*> states) {
    int i = 0;
    for (const char* s : states)
      ASSERT_TRUE(testsql::exec(*store, "INSERT INTO task_run (external_id, run_id, name, task_key, dynamic_key, "
                                        "state_type, state_name, created_at) VALUES (randomblob(16), " +
                                            std::to_string(run_id) + ", 't', 't', 't-" + std::to_string(i++) +
                                            "', '" + s + "', '" + s + "', 0)"));
  };
  const auto old_run = run(aged, StateType::Completed);
  // 86'400'000'000 is a day in microseconds, so the run ended 40 days ago, past the 30 days set
  // further down.
  ASSERT_TRUE(testsql::exec(*store, "UPDATE run SET end_time = " + std::to_string(tolvane_core::now_micros() -
                                                                                  40 * 86'400'000'000) +
                                        " WHERE id = " + std::to_string(old_run)));
  task_runs(old_run, {"Completed", "Completed", "Failed"});
  const auto deleted_run = run(kept, StateType::Completed);
  task_runs(deleted_run, {"Completed", "Cancelled"});
  task_runs(run(kept, StateType::Failed), {"Failed", "Completed"});  // stays throughout
  task_runs(run(gone, StateType::Completed), {"Completed", "Crashed"});
  task_runs(run(other, StateType::Cancelled), {"Cancelled", "Completed"});
  serve();
  // Has to follow the inserts: rows written to the tables by hand reach the counts only when they
  // are read from the store.
  ASSERT_TRUE(AppState::reconcile(state));

  // The counts of runs and task runs by state type (no zeros) against the tables'.
  auto expect_counts_of_the_tables = [&](const std::string& what) {
    auto counts = parse(get("/api/counts").body);
    for (const char* key : {"runs", "task_runs"}) {
      std::map<std::string, std::int64_t> served, stored;
      // States at zero are dropped because GROUP BY yields no row for them. Crashed, for example,
      // falls from 1 to 0 when the flow `gone` is deleted, and the table then no longer mentions
      // it.
      for (const auto& [type, n] : counts.as_object().at(key).as_object())
        if (n.as_int() != 0) served[type] = n.as_int();
      const std::string table = std::string(key) == "runs" ? "run" : "task_run";
      auto listed = testsql::rows(*store, "SELECT state_type, COUNT(*) FROM " + table + " GROUP BY state_type");
      ASSERT_TRUE(listed);
      for (const auto& row : *listed) stored[row[0]] = std::stoll(row[1]);
      EXPECT_EQ(served, stored) << what << ": " << key;
    }
  };
  expect_counts_of_the_tables("at start");

  state->retain_runs_days = 30;
  state->retain_failed_runs_days = 30;
  // With a last run kept per flow, the only run of `aged` would be spared and the pass would
  // remove nothing.
  state->keep_last_runs_per_flow = 0;
  state->backup_every = 0;
  EXPECT_EQ(retention::pass_once(*state).runs, 1u);
  expect_counts_of_the_tables("retention");
  EXPECT_EQ(call("DELETE", "/api/runs/" + std::to_string(deleted_run)).status, 204);
  expect_counts_of_the_tables("DELETE of a run");
  EXPECT_EQ(call("DELETE", "/api/flows/" + std::to_string(gone)).status, 204);
  expect_counts_of_the_tables("DELETE of a flow");
  EXPECT_EQ(call("DELETE", "/api/projects/C").status, 200);
  expect_counts_of_the_tables("DELETE of a project");
  auto left = testsql::rows(*store, "SELECT COUNT(*) FROM task_run");
  ASSERT_TRUE(left);
  // Eleven task runs at the start, less three by retention and two by each of the other deletions:
  // 11 - 3 - 2 - 2 - 2 = 2, those of the failed run of `kept`.
  EXPECT_EQ((*left)[0][0], "2");
}

}  // namespace

}  // namespace flows_test
