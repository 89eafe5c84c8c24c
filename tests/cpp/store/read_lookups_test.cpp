// Lookups by key, run history, checkpoints, task state, catalogue, counts and rule targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/id.hpp"
#include "core/state.hpp"
#include "read_fixture.hpp"
#include "store/read/on_connection.hpp"

namespace {

using namespace store_test;
namespace read = tolvane_store::read;
using tolvane_core::StateType;
using Ids = std::vector<int64_t>;
namespace json = tolvane_core::json;

// Exercises the store's read calls on rows inserted with plain SQL: keyed lookups, run history,
// checkpoints, task state, counts, queue rows, artifacts and schedules. Each test builds its own
// small set of flows and runs, then compares ids, names or values with what the read returns.
// Parent links and the created_by prefix decide how far checkpoint and task state reads walk back
// through earlier runs, so several tests build such chains, loops included. Many cases pair a
// well-formed row with a null, malformed or unknown one to pin down the fallback. Insertion order
// matters throughout, because newest and oldest are told apart by row id.
class Reads : public ReadFixture {
 protected:
  std::string id(int64_t v) { return std::to_string(v); }
  // A second write to the same key replaces the first. The value sits in single quotes unescaped,
  // so JSON with double quotes fits but an apostrophe would end the literal.
  void kv(const std::string& key, const std::string& value) {
    insert("INSERT OR REPLACE INTO kv (key, value, updated_at) VALUES ('" + key + "', '" + value + "', 1)");
  }
};

TEST_F(Reads, KeyedLookups) {
  int64_t a = flow("p", "etl");
  flow("q", "etl", "'g'");
  EXPECT_EQ(store->get_flow_by_key("p", "etl").value()->id, a);
  EXPECT_FALSE(store->get_flow_by_key("etl", "p").value());
  // Names are matched with case, and the arguments are project first, then flow name.
  EXPECT_FALSE(store->get_flow_by_key("p", "ETL").value());
  EXPECT_EQ(store->flows_by_name("etl").value().size(), 2u);
  EXPECT_TRUE(store->flows_by_name("none").value().empty());

  // Three kinds of value: a secret, text that is not JSON, and valid JSON. The secret reads back
  // masked with its stored text beside it, abc reads as null, and 42 as a number.
  insert("INSERT INTO variable (name, value, secret, created_at, updated_at) VALUES "
         "('s', 'v1:cipher', 1, 1, 1), ('t', 'abc', 0, 1, 1), ('n', '42', 0, 1, 1)");
  auto secret = store->get_variable("s").value();
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->first.value, json::Value("********"));
  EXPECT_EQ(secret->second, "v1:cipher");
  EXPECT_TRUE(store->get_variable("t").value()->first.value.is_null());
  EXPECT_EQ(store->get_variable("n").value()->first.value, json::Value(42));
  auto listed = store->list_variables().value();
  ASSERT_EQ(listed.size(), 3u);
  // The rows went in as s, t, n; finding s in the middle shows that the list is sorted by name.
  EXPECT_EQ(listed[1].name, "s");
  EXPECT_EQ(listed[1].value, json::Value("********"));

  kv("k", "v");
  EXPECT_EQ(store->kv_get("k").value(), "v");
  EXPECT_FALSE(store->kv_get("missing").value());

  int64_t r = run(a, "named");
  run(a, "child", ", parent_run_id", ", " + id(r));
  EXPECT_TRUE(store->run_name_exists("named").value());
  EXPECT_FALSE(store->run_name_exists("Named").value());
  // The first name no run carries, looked up in order; none when every one is taken.
  auto free = [&](std::vector<std::string> names) {
    return store->with_reader([&](tolvane_store::Connection& c) { return read::first_free_run_name_on(c, names); });
  };
  // The result is an index into the list, not a name. "named" and "child" are taken, while "Named"
  // differs in case and is free, which gives 2.
  EXPECT_EQ(free({"named", "child", "Named", "none"}).value(), std::optional<std::size_t>(2));
  EXPECT_EQ(free({"none", "named"}).value(), std::optional<std::size_t>(0));
  EXPECT_EQ(free({"named", "child", "named"}).value(), std::nullopt);
  EXPECT_TRUE(store->has_child_run(r).value());
  EXPECT_FALSE(store->has_child_run(r + 1).value());
}

TEST_F(Reads, Checkpoints) {
  int64_t f = flow("p", "f");
  int64_t a = run(f, "a");
  // The chain is r2 to r1 to a. Each link counts because created_by starts with crash:, and the
  // upper-case CRASH:2 on r2 shows that the prefix ignores case.
  int64_t r1 = run(f, "r1", ", parent_run_id, created_by", ", " + id(a) + ", 'crash:1'");
  int64_t r2 = run(f, "r2", ", parent_run_id, created_by", ", " + id(r1) + ", 'CRASH:2'");
  // Writes a task run with all that a checkpoint needs: the Completed state, a result reference
  // and an input hash.
  auto done = [&](int64_t run_id, const std::string& key, int pass, const std::string& ref) {
    task_run(run_id, key, ", pass, state_type, result_ref, input_hash",
             ", " + std::to_string(pass) + ", 'Completed', '" + ref + "', 'h'");
  };
  done(a, "x", 0, "a-x");
  done(r2, "x", 0, "r2-x");  // the rerun's row wins over its ancestor's
  done(a, "y", 0, "a-y0");
  done(a, "y", 1, "a-y1");   // a later pass wins
  // This row lacks the input hash and the next one is Failed, so neither z nor w may appear in the
  // list below.
  task_run(a, "z", ", state_type, result_ref", ", 'Completed', 'no-hash'");
  task_run(a, "w", ", state_type, result_ref, input_hash", ", 'Failed', 'r', 'h'");
  // The entries are deliberately out of key order, and x also exists as a task run of r2. The list
  // must come back sorted by key, with the task run's x replacing kv-x.
  kv("run.checkpoints:" + id(r2),
     R"([{"dynamic_key":"b","task_key":"t","input_hash":"h","result_ref":"kv-b","run_id":1,"pass":0},)"
     R"({"dynamic_key":"a-1","task_key":"t","input_hash":"h","result_ref":"kv-a1","run_id":1,"pass":0},)"
     R"({"dynamic_key":"x","task_key":"t","input_hash":"h","result_ref":"kv-x","run_id":1,"pass":0}])");
  kv("run.checkpoints:" + id(a), R"([{"dynamic_key":"bad","task_key":"t"}])");  // contributes nothing

  auto list = store->checkpoints(r2).value();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : list) got.emplace_back(c.dynamic_key, c.result_ref);
  // Keys a-1 and b come from the handed-down list, x from r2's own row, and y from the ancestor a
  // at pass 1 rather than pass 0.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a-1", "kv-a1"}, {"b", "kv-b"}, {"x", "r2-x"}, {"y", "a-y1"}}));
  // A task run's checkpoint names the task run (an engine counts a replay of its own run's on
  // it); a handed-down entry names none.
  EXPECT_EQ(list[1].external_id, std::nullopt);
  ASSERT_TRUE(list[2].external_id.has_value());
  EXPECT_TRUE(tolvane_core::parse_id(*list[2].external_id).has_value()) << *list[2].external_id;
  EXPECT_NE(list[2].external_id, list[3].external_id);
  // Not a crash rerun: the chain is the run alone.
  int64_t user = run(f, "u", ", parent_run_id, created_by", ", " + id(a) + ", 'user:x'");
  EXPECT_TRUE(store->checkpoints(user).value().empty());
  EXPECT_TRUE(store->checkpoints(99999).value().empty());
  // A run alone reads its own task runs (a later pass wins) and its own handed-down entry.
  auto pairs = [&](int64_t run_id) {
    std::vector<std::pair<std::string, std::string>> out;
    auto list = store->checkpoints(run_id).value();
    for (const auto& c : list) out.emplace_back(c.dynamic_key, c.result_ref);
    return out;
  };
  // The malformed handed-down entry of this run is dropped without failing the read, so only its
  // two task runs show.
  EXPECT_EQ(pairs(a), (std::vector<std::pair<std::string, std::string>>{{"x", "a-x"}, {"y", "a-y1"}}));
  kv("run.checkpoints:" + id(user),
     R"([{"dynamic_key":"k","task_key":"t","input_hash":"h","result_ref":"kv-k","run_id":1,"pass":0}])");
  done(user, "x", 0, "u-x");
  EXPECT_EQ(pairs(user), (std::vector<std::pair<std::string, std::string>>{{"k", "kv-k"}, {"x", "u-x"}}));

  // Parent links that loop end the walk.
  int64_t c1 = run(f, "c1", ", created_by", ", 'crash:'");
  int64_t c2 = run(f, "c2", ", parent_run_id, created_by", ", " + id(c1) + ", 'crash:'");
  // The loop can only be closed by an update, since c1 had to exist before c2 could name it as
  // parent.
  insert("UPDATE run SET parent_run_id = " + id(c2) + " WHERE id = " + id(c1));
  done(c1, "loop", 0, "c1");
  auto loop = store->checkpoints(c2);
  ASSERT_TRUE(loop) << loop.error().message();
  // One entry means the walk passed c1 and stopped instead of failing or repeating its row.
  ASSERT_EQ(loop->size(), 1u);
  EXPECT_EQ(read::checkpoints_to_json(*loop),
            R"([{"dynamic_key":"loop","task_key":"tk","input_hash":"h","result_ref":"c1","run_id":)" +
                id(c1) + R"(,"pass":0,"external_id":")" + loop->front().external_id.value_or("") + R"("}])");
}

// A result reference is active while its run is unfinished, whether a task run holds it or the
// run's handed-down list does. A run without a state type counts as unfinished, and malformed
// lists or entries without a reference are skipped.
TEST_F(Reads, ActiveResultRefsOfUnfinishedRunsAndTheirHandedDownLists) {
  int64_t f = flow("p", "f");
  int64_t fresh = run(f, "fresh");  // no state yet: unfinished
  int64_t pending = run(f, "pending", ", state_type", ", 'Pending'");
  int64_t done = run(f, "done", ", state_type", ", 'Completed'");
  task_run(fresh, "a", ", result_ref", ", 't-fresh'");
  task_run(fresh, "b");  // no result
  task_run(pending, "a", ", result_ref", ", 't-pending'");
  task_run(done, "a", ", result_ref", ", 't-done'");
  kv("run.checkpoints:" + id(fresh),
     R"([{"result_ref":"kv-fresh"},{"dynamic_key":"no-ref"},{"result_ref":"t-fresh"}])");
  kv("run.checkpoints:" + id(pending), "not json");  // contributes nothing
  kv("run.checkpoints:" + id(done), R"([{"result_ref":"kv-done"}])");
  // t-fresh occurs both on a task run and in the list but appears once, as the result is a set.
  // Both references of the completed run are absent.
  EXPECT_EQ(store->active_result_refs().value(), (std::set<std::string>{"kv-fresh", "t-fresh", "t-pending"}));
}

TEST_F(Reads, TaskStateAndTaskRuns) {
  int64_t f = flow("p", "f");
  int64_t parent = run(f, "parent");
  int64_t retry = run(f, "retry", ", parent_run_id, created_by", ", " + id(parent) + ", 'retry:1'");
  int64_t user = run(f, "user", ", parent_run_id, created_by", ", " + id(parent) + ", 'user:x'");
  auto state = [&](int64_t r, const std::string& key, const std::string& value) {
    insert("INSERT OR REPLACE INTO task_state (run_id, scope, key, value, updated_at) VALUES (" + id(r) +
           ", '', '" + key + "', '" + value + "', 3)");
  };
  state(parent, "cursor", "abc");
  // The retry has no row of its own yet, so the value comes from its parent. A retry: prefix
  // permits that step, but user: on the next line does not.
  EXPECT_EQ(store->task_state_get(retry, "", "cursor").value(), "abc");
  EXPECT_FALSE(store->task_state_get(user, "", "cursor").value());
  state(retry, "cursor", "{\"k\":1}");
  // Once the run has its own row for the key, that row hides the parent's abc.
  EXPECT_EQ(store->task_state_get(retry, "", "cursor").value(), "{\"k\":1}");
  auto rows = store->task_state_list(parent).value();
  ASSERT_EQ(rows.size(), 1u);
  // Task state text that is not JSON comes back as a string, whereas a variable holding abc reads
  // as null. Text that parses, such as the object stored for the retry, comes back as JSON.
  EXPECT_EQ(rows[0].value, json::Value("abc"));
  EXPECT_EQ(read::task_state_rows_to_value(rows).dump(),
            R"([{"key":"cursor","scope":"","updated_at":3,"value":"abc"}])");
  EXPECT_EQ(store->task_state_list(retry).value().at(0).value.find("k")->as_int(), 1);

  // A chain of 60 crash reruns: the walk reaches the 50th ancestor, not the 55th.
  std::vector<int64_t> chain{run(f, "c0")};
  for (int i = 1; i <= 60; ++i)
    chain.push_back(run(f, "c", ", parent_run_id, created_by", ", " + id(chain.back()) + ", 'crash:'"));
  // The chain holds 61 runs, so the newest is index 60. Index 5 is its 55th ancestor and index 10
  // its 50th, which puts one value on each side of the walk's limit.
  const int64_t newest = chain.back();
  state(chain[60 - 55], "deep", "55");
  state(chain[60 - 50], "near", "50");
  EXPECT_FALSE(store->task_state_get(newest, "", "deep").value());
  EXPECT_EQ(store->task_state_get(newest, "", "near").value(), "50");
  // A loop of parent links ends as well.
  insert("UPDATE run SET parent_run_id = " + id(newest) + ", created_by = 'crash:' WHERE id = " + id(chain[0]));
  EXPECT_FALSE(store->task_state_get(newest, "", "none").value());

  EXPECT_EQ(store->next_pass(parent).value(), 0);
  task_run(parent, "t-0");
  task_run(parent, "t-0", ", pass", ", 2");
  task_run(parent, "t-1", ", pass", ", 1");
  // The next pass is one above the run's highest pass over all its tasks: the passes in use reach
  // 2, so it is 3. With no task runs it is 0.
  EXPECT_EQ(store->next_pass(parent).value(), 3);
  EXPECT_EQ(store->task_runs_by_run(parent, 1).value().size(), 1u);
  auto all = store->task_runs_by_run(parent, std::nullopt).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_LT(all[0].id, all[1].id);
  read::ListTaskRunsFilter tf;
  tf.run_id = parent;
  tf.limit = 2;
  auto page = store->list_task_runs(tf).value();
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.next_cursor, page.items[1].id);
  // The cursor is the id of the last row returned, and passing it back continues after that row:
  // three task runs split into two and one.
  tf.cursor = page.next_cursor;
  EXPECT_EQ(store->list_task_runs(tf).value().items.size(), 1u);
}

TEST_F(Reads, HistoryReads) {
  int64_t f = flow("p", "f");
  int64_t g = flow("p", "g");
  int64_t older = run(f, "a", ", parameters, state_type", ", '{\"day\":5}', 'Completed'");
  int64_t newer = run(f, "b", ", parameters, state_type, state_details", ", '{\"day\":5}', 'Failed', '[]'");
  run(f, "c", ", parameters, state_type", ", '{\"day\":\"6\"}', 'Completed'");
  run(f, "d", ", parameters", ", '{\"day\":\"7\"}'");

  // The text 5 matches the JSON number 5, and the newest matching run wins even though it failed.
  EXPECT_EQ(store->latest_run_with_param(f, "day", "5").value()->id, newer);
  // The key must look like an identifier: a leading digit, a dash, a dot, an empty key or a quote
  // is refused. The check runs before the flow list is looked at, so a bad key fails even when no
  // flows are given.
  for (const char* bad : {"9day", "a-b", "a.b", "", "x') --"}) {
    auto r = store->latest_run_with_param(f, bad, "5");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid batch key " + json::debug_quote(bad));
    EXPECT_FALSE(store->latest_run_with_param_many({}, bad, "5")) << bad;
  }
  // Sixty-four characters is the longest key accepted; the next line shows 65 refused.
  EXPECT_TRUE(store->latest_run_with_param(f, std::string(64, 'k'), "5"));
  EXPECT_FALSE(store->latest_run_with_param(f, std::string(65, 'k'), "5"));
  EXPECT_TRUE(store->latest_run_with_param_many({}, "day", "5").value().empty());
  // The repeated flow yields one entry. A flow without a match still gets an entry, holding no
  // run, so at(g) is valid to call.
  std::vector<int64_t> flows{f, g, f};
  auto many = store->latest_run_with_param_many(flows, "day", "5").value();
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many.at(f)->id, newer);
  EXPECT_EQ(many.at(f)->state_type, "Failed");
  EXPECT_TRUE(many.at(f)->state_details.empty());
  EXPECT_FALSE(many.at(g));

  std::vector<std::string> candidates{"5", "6", "7", "8"};
  // A value counts only if its latest run completed. The latest run for 5 failed despite an
  // earlier success, 7 has no state yet and 8 has no run. The 6 matches although it is stored as a
  // JSON string.
  EXPECT_EQ(store->latest_completed_param_values(f, "day", candidates).value(),
            (std::unordered_set<std::string>{"6"}));
  EXPECT_TRUE(store->latest_completed_param_values(f, "day", {}).value().empty());

  auto recent = store->recent_run_states(f, 2).value();
  ASSERT_EQ(recent.size(), 2u);
  // The newest run was inserted without any state, and both its type and name read as Scheduled.
  EXPECT_EQ(recent[0].state_type, "Scheduled");
  EXPECT_EQ(recent[0].state_name, "Scheduled");
  // A negative limit does not cut the list: all four runs return.
  EXPECT_EQ(store->recent_run_states(f, -1).value().size(), 4u);
  // Brings the flow to 49 runs so that the cut to 40 per flow shows. A flow with no runs is
  // missing from this map, unlike in latest_run_with_param_many.
  for (int i = 0; i < 45; ++i) run(f, "bulk");
  std::vector<int64_t> both{f, g};
  auto states = store->recent_run_states_many(both).value();
  EXPECT_EQ(states.at(f).size(), 40u);
  EXPECT_FALSE(states.count(g));

  insert("UPDATE run SET start_time = 77 WHERE id = " + id(older));
  // The duplicate collapses and the unknown id is dropped, leaving two entries. A known run that
  // has not started keeps its entry with an empty time.
  std::vector<int64_t> starts{older, newer, 99999, older};
  auto times = store->run_start_times(starts).value();
  EXPECT_EQ(times.size(), 2u);
  EXPECT_EQ(times.at(older), 77);
  EXPECT_EQ(times.at(newer), std::nullopt);
}

// The settings page's secret count and run times, and the open expectations the rules runtime
// arms at start.
TEST_F(Reads, SecretCountRunTimesAndOpenExpectations) {
  EXPECT_EQ(store->secret_variable_count().value(), 0);
  insert("INSERT INTO variable (name, value, secret, created_at, updated_at) VALUES "
         "('s', 'v1:a', 1, 1, 1), ('t', 'v1:b', 1, 1, 1), ('n', '42', 0, 1, 1)");
  EXPECT_EQ(store->secret_variable_count().value(), 2);

  int64_t f = flow("p", "f");
  int64_t g = flow("p", "g");
  int64_t idle = flow("p", "idle");
  for (int64_t t : {10, 20, 30}) run(f, "r", ", total_run_time", ", " + id(t));
  run(f, "unfinished");  // no run time: not counted
  run(g, "r", ", total_run_time", ", 5");
  std::vector<int64_t> flows{f, g, idle};
  auto times = store->recent_run_times_many(flows, 2).value();
  EXPECT_EQ(times.size(), 2u);
  // Newest first, cut to two of 10, 20 and 30. The unfinished run is newer than all three but
  // takes up no place in the limit.
  EXPECT_EQ(times.at(f), (Ids{30, 20}));
  EXPECT_EQ(times.at(g), (Ids{5}));
  EXPECT_TRUE(store->recent_run_times_many({}, 2).value().empty());

  int64_t rule = insert("INSERT INTO rule (external_id, name, spec, created_at, updated_at) VALUES "
                        "(randomblob(16), 'r', '{}', 1, 1)");
  auto expect = [&](int64_t deadline, const std::string& status) {
    return insert("INSERT INTO expectation (rule_id, key, armed_at, deadline, status) VALUES (" + id(rule) +
                  ", 'k', 1, " + id(deadline) + ", '" + status + "')");
  };
  int64_t late = expect(300, "open");
  expect(100, "lapsed");
  int64_t soon = expect(200, "open");
  Ids open;
  auto got = store->open_expectations().value();
  for (const auto& e : got) open.push_back(e.id);
  // The lapsed row is left out and the rest follow the deadline, 200 before 300, although the
  // later one was inserted first.
  EXPECT_EQ(open, (Ids{soon, late}));
}

TEST_F(Reads, CatalogueAndCounts) {
  int64_t a = flow("p", "a");
  int64_t b = flow("p", "b", "'team'");
  int64_t c = flow("q", "c");
  auto names = [](const auto& flows) {
    std::vector<std::string> out;
    for (const auto& f : flows) out.push_back(f.name);
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(store->list_flows_filtered(std::nullopt, std::nullopt).value()), (Names{"a", "b", "c"}));
  // A flow without a group of its own is grouped under its project. Flow a therefore matches group
  // p, while b, also in project p, belongs only to team.
  EXPECT_EQ(names(store->list_flows_filtered(std::nullopt, "p").value()), (Names{"a"}));
  EXPECT_EQ(names(store->list_flows_filtered("p", "team").value()), (Names{"b"}));
  EXPECT_TRUE(store->list_flows_filtered("q", "team").value().empty());
  EXPECT_EQ(store->flow_labels().value().size(), 3u);

  int64_t r1 = run(a, "r1");
  int64_t r2 = run(a, "r2", ", state_type", ", 'Scheduled'");
  run(c, "r3", ", state_type", ", 'Running'");
  std::vector<int64_t> ids{r1, r2, 99999};
  auto fn = store->flow_names(ids).value();
  EXPECT_EQ(fn.size(), 2u);
  EXPECT_EQ(fn.at(r1), "a");
  EXPECT_TRUE(store->flow_names({}).value().empty());

  // Runs without a state type and runs in Scheduled are two rows with one label; merging sums them.
  auto counts = store->run_counts().value();
  // Both runs of flow a read as Scheduled, yet run_counts returns them as separate rows. A caller
  // that wants one figure per label must merge first.
  EXPECT_EQ(std::count_if(counts.begin(), counts.end(),
                          [&](const auto& r) { return r.flow_id == a && r.state_type == "Scheduled"; }),
            2);
  auto merged = read::merge_run_counts(counts);
  EXPECT_EQ(merged.at({a, "Scheduled"}), 2);
  EXPECT_EQ(merged.at({c, "Running"}), 1);
  // The merge adds no zero rows: a flow without runs has no key, so look it up with count or find
  // rather than at.
  EXPECT_FALSE(merged.count({b, "Scheduled"}));

  EXPECT_TRUE(store->list_rules().value().empty());
  int64_t s = insert("INSERT INTO schedule (external_id, flow_id, spec, created_at, updated_at) VALUES "
                     "(randomblob(16), " + id(a) + ", '{}', 1, 1)");
  EXPECT_TRUE(store->list_skips(s).value().empty());
  insert("INSERT INTO schedule_skip (schedule_id, fire_time, created_at, created_by) VALUES (" + id(s) +
         ", 30, 1, 'u'), (" + id(s) + ", 10, 1, 'u')");
  // Skips come back in order of fire time, not in the order they were inserted.
  EXPECT_EQ(store->list_skips(s).value(), (Ids{10, 30}));

  // Queue rows: state name, else state type, else "Scheduled".
  auto queue = store->with_reader([&](tolvane_store::Connection& conn)
                                      -> std::expected<std::vector<std::string>, tolvane_store::StoreError> {
    auto st = conn.prepare(
        "SELECT r.id, r.name, f.name, f.project, r.state_name, r.state_type, r.created_by, "
        "r.backfill_id, r.schedule_id, r.scheduled_time FROM run r JOIN flow f ON f.id = r.flow_id "
        "ORDER BY r.id");
    std::vector<std::string> out;
    while (st->step().value()) out.push_back(tolvane_store::row::queue_run_from_row(*st).value().state_name);
    return out;
  });
  // The first run has neither state name nor type and falls through to Scheduled. The other two
  // have only a type, which stands in for the name.
  EXPECT_EQ(queue.value(), (std::vector<std::string>{"Scheduled", "Scheduled", "Running"}));
}

// The queue page's runs: by id with their flow's name and project, and the Scheduled runs due
// after one time up to another, by due time and then id.
TEST_F(Reads, QueueRunsByIdAndScheduledRunsDue) {
  int64_t f = flow("p", "etl");
  int64_t g = flow("q", "load");
  auto due = [&](int64_t flow_id, const std::string& name, int64_t at, const std::string& type) {
    return run(flow_id, name, ", scheduled_time, state_type", ", " + id(at) + ", '" + type + "'");
  };
  due(f, "at-after", 100, "Scheduled");  // due at the lower bound: not after it
  int64_t b = due(g, "b", 300, "Scheduled");
  int64_t a = due(f, "a", 200, "Scheduled");
  int64_t tie = due(f, "tie", 300, "Scheduled");
  int64_t at_until = due(f, "at-until", 400, "Scheduled");
  due(f, "late", 401, "Scheduled");
  due(f, "pending", 250, "Pending");
  int64_t unstated = run(f, "unstated", ", scheduled_time, created_by", ", 250, 'rule:7'");  // no state type

  auto ids = [](const std::vector<tolvane_store::QueueRun>& rows) {
    Ids out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  // The window excludes 100 and includes 400. The two runs due at 300 are ordered by id, and the
  // run due at 250 without a state type is left out, as is the Pending one.
  EXPECT_EQ(ids(store->scheduled_runs_due(100, 400, 10).value()), (Ids{a, b, tie, at_until}));
  // The limit applies after the sort, so it keeps the earliest due runs rather than the first
  // inserted.
  EXPECT_EQ(ids(store->scheduled_runs_due(100, 400, 2).value()), (Ids{a, b}));
  EXPECT_TRUE(store->scheduled_runs_due(401, 1000, 10).value().empty());

  EXPECT_TRUE(store->queue_runs({}).value().empty());
  auto rows = store->queue_runs(Ids{unstated, 9999, b}).value();
  // Sorting by id first keeps the check independent of the order in which the rows are returned.
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  ASSERT_EQ(rows.size(), 2u);
  // The run was inserted without created_by, which reads as script; the two empty fields are its
  // backfill and schedule ids.
  EXPECT_EQ(rows[0], (tolvane_store::QueueRun{b, "b", "load", "q", "Scheduled", "script", {}, {}, 300}));
  EXPECT_EQ(rows[1], (tolvane_store::QueueRun{unstated, "unstated", "etl", "p", "Scheduled", "rule:7", {}, {}, 250}));
}

TEST_F(Reads, MarksScheduleRunsAndBackfills) {
  int64_t f = flow("p", "f");
  int64_t s1 = run(f, "s1", ", schedule_id, scheduled_time, state_type, state_details",
                   ", 4, 100, 'Scheduled', '{\"skip\":true}'");
  int64_t s2 = run(f, "s2", ", schedule_id, scheduled_time, state_type, state_name, state_details",
                   ", 4, 200, 'Scheduled', 'Late', '[]'");
  run(f, "s3", ", schedule_id, scheduled_time, state_type", ", 4, 300, 'Pending'");
  int64_t crashed = run(f, "s4", ", schedule_id, scheduled_time, state_type", ", 4, 400, 'Crashed'");
  int64_t rerun = run(f, "s5", ", schedule_id, state_type, parent_run_id", ", 4, 'Crashed', " + std::to_string(s1));
  run(f, "done", ", schedule_id, state_type", ", 4, 'Completed'");
  run(f, "nostate", ", schedule_id", ", 4");
  // Makes the run its own parent, a one-step loop that the active runs query below has to cope
  // with.
  insert("UPDATE run SET parent_run_id = " + std::to_string(rerun) + " WHERE id = " + std::to_string(rerun));

  std::vector<int64_t> ids{s1, s2, s2, 99999};
  auto marks = store->run_marks(ids).value();
  // The repeated id gives one mark and the unknown id none.
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks.at(s1).scheduled_time, 100);
  EXPECT_EQ(marks.at(s1).state_details->size(), 1u);
  // Details stored as an empty array still count as present, but hold nothing.
  EXPECT_TRUE(marks.at(s2).state_details->empty());
  EXPECT_TRUE(store->run_marks({}).value().empty());

  auto future = store->future_run_marks(4, 100).value();
  ASSERT_EQ(future.size(), 1u);  // bound exclusive, Pending left out, Late included
  // This run is picked by its state type, Scheduled, not by its name, Late. Its details are unset
  // here, though run_marks returns them for the same run.
  EXPECT_EQ(future[0].id, s2);
  EXPECT_FALSE(future[0].state_details);

  Ids active;
  auto got_r = store->active_runs_of_schedule(4).value();
  for (const auto& r : got_r) active.push_back(r.id);
  // The id after s2 is the Pending run, as row ids here are consecutive. Of the two Crashed runs,
  // the one with no parent links stays and the one linked to itself drops out. The Completed run
  // and the run without a state type are left out too.
  EXPECT_EQ(active, (Ids{s1, s2, s2 + 1, crashed}));

  run(f, "b1", ", backfill_id", ", 9");
  run(f, "b2", ", backfill_id", ", 9");
  run(f, "b3", ", backfill_id, state_name, state_type", ", 9, 'Scheduled', 'Scheduled'");
  // The two runs without a state are counted under Scheduled together with the explicit one,
  // giving a single row of three.
  EXPECT_EQ(store->backfill_counts(9).value(),
            (std::vector<std::pair<std::string, int64_t>>{{"Scheduled", 3}}));
  EXPECT_TRUE(store->backfill_counts(10).value().empty());
}

TEST_F(Reads, ArtifactsCancellableAndFirings) {
  int64_t f = flow("p", "f");
  int64_t g = flow("q", "g", "'grp'");
  int64_t r1 = run(f, "r1", ", state_type", ", 'Running'");
  int64_t r2 = run(g, "r2", ", state_type, engine_pid", ", 'Paused', 42");
  int64_t r3 = run(f, "r3");
  run(f, "r4", ", state_type", ", 'Completed'");
  int64_t r5 = run(f, "r5", ", state_type", ", 'Scheduled'");
  // key is SQL text, so a caller passes NULL bare or a string with its own quotes.
  auto art = [&](int64_t r, const std::string& kind, const std::string& key) {
    return insert("INSERT INTO artifact (external_id, run_id, kind, key, data, created_at, updated_at) "
                  "VALUES (randomblob(16), " + std::to_string(r) + ", '" + kind + "', " + key +
                  ", '{\"v\":1}', 1, 1)");
  };
  int64_t a1 = art(r1, "table", "NULL");
  int64_t a2 = art(r2, "table", "'k'");
  int64_t a3 = art(r1, "link", "'k'");
  auto list = [&](read::ArtifactFilter af) {
    Ids out;
    auto got_i = store->list_artifacts(af).value().items;
    for (const auto& i : got_i) out.push_back(i.artifact.id);
    return out;
  };
  EXPECT_EQ(list({}), (Ids{a3, a2, a1}));
  read::ArtifactFilter af;
  af.key = "k";
  EXPECT_EQ(list(af), (Ids{a3, a2}));
  af = {};
  af.group = "grp";
  // The group belongs to the flow, so the filter reaches it through the artifact's run.
  EXPECT_EQ(list(af), (Ids{a2}));
  af = {};
  af.limit = 2;
  auto page = store->list_artifacts(af).value();
  EXPECT_EQ(page.next_cursor, a2);
  EXPECT_EQ(page.items[0].run_name, "r1");
  EXPECT_EQ(page.items[0].flow_name, "f");
  // The list runs newest first, so continuing after a2 yields the older a1. The per-run list below
  // goes the other way, oldest first.
  af.after = page.next_cursor;
  EXPECT_EQ(list(af), (Ids{a1}));
  Ids by_run;
  auto got_a = store->artifacts_by_run(r1).value();
  for (const auto& a : got_a) by_run.push_back(a.id);
  EXPECT_EQ(by_run, (Ids{a1, a3}));

  auto targets = [&](std::optional<int64_t> flow_id, std::vector<StateType> types) {
    Ids out;
    auto got_c = store->cancellable_runs(flow_id, types).value();
    for (const auto& c : got_c) out.push_back(c.id);
    return out;
  };
  // With no types given, every unfinished run qualifies, including r3, which has no state type.
  // Asking for Scheduled explicitly, as below, does not return r3.
  EXPECT_EQ(targets(std::nullopt, {}), (Ids{r1, r2, r3, r5}));
  EXPECT_EQ(targets(std::nullopt, {StateType::Running, StateType::Paused}), (Ids{r1, r2}));
  EXPECT_EQ(targets(std::nullopt, {StateType::Scheduled}), (Ids{r5}));
  EXPECT_EQ(targets(f, {}), (Ids{r1, r3, r5}));
  EXPECT_EQ(store->cancellable_runs(g, {}).value().at(0).engine_pid, 42);

  int64_t rule = insert("INSERT INTO rule (external_id, name, spec, created_at, updated_at) VALUES "
                        "(randomblob(16), 'r', '{}', 1, 1)");
  insert("INSERT INTO rule_firing (rule_id, timestamp, outcomes) VALUES (" + std::to_string(rule) +
         ", 1, '[\"ok\"]'), (" + std::to_string(rule) + ", 2, '{}')");
  auto firings = store->rule_firings(rule, 10).value();
  ASSERT_EQ(firings.size(), 2u);
  // Firings come newest first, so this is the row whose outcomes are an object rather than an
  // array; it reads as an empty list, not an error.
  EXPECT_TRUE(firings[0].outcomes.empty());
  EXPECT_FALSE(firings[0].event_id);
  EXPECT_EQ(firings[1].outcomes.size(), 1u);
}

}  // namespace

namespace {

class ScheduleReads : public store_test::ReadFixture {};

TEST_F(ScheduleReads, SchedulesAndBackfills) {
  namespace sch = tolvane_core::schedule;
  int64_t f = flow("p", "f");
  int64_t g = flow("p", "g");
  const std::string fs = std::to_string(f);
  // The upper-case LATEST is read as the Latest policy, so the stored text is matched without
  // regard to case.
  int64_t good = insert("INSERT INTO schedule (external_id, flow_id, spec, catchup, created_at, updated_at) "
                        "VALUES (randomblob(16), " + fs + ", '{\"kind\":\"interval\",\"interval\":60.0}', "
                        "'LATEST', 1, 2)");
  int64_t damaged = insert("INSERT INTO schedule (external_id, flow_id, spec, catchup, created_at, updated_at) "
                           "VALUES (randomblob(16), " + fs + ", 'garbage', 'never', 1, 2)");
  insert("INSERT INTO schedule_skip (schedule_id, fire_time, created_at, created_by) VALUES (" +
         std::to_string(good) + ", 1000, 1, 'u'), (" + std::to_string(good) + ", 9000000000000000, 1, 'u')");
  auto s = store->get_schedule(good).value();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->catchup, sch::CatchupPolicy::Latest);
  EXPECT_EQ(s->skipped, 1);  // only the future skip mark counts
  EXPECT_TRUE(s->active);
  EXPECT_FALSE(s->next_fire);
  auto d = store->get_schedule(damaged).value();
  ASSERT_TRUE(d);
  // An unreadable spec falls back to an interval of 3600 seconds and an unknown catchup to Skip,
  // so the row can still be listed.
  EXPECT_EQ(d->schedule, (sch::Schedule{sch::Interval{3600.0, std::nullopt, std::nullopt}}));
  EXPECT_EQ(d->catchup, sch::CatchupPolicy::Skip);
  EXPECT_FALSE(d->active);  // a damaged schedule is held, never fired
  EXPECT_TRUE(d->paused_reason);
  EXPECT_EQ(store->list_schedules(f).value().size(), 2u);
  EXPECT_EQ(store->list_schedules(std::nullopt).value().size(), 2u);
  EXPECT_TRUE(store->list_schedules(g).value().empty());

  // In a fresh store these rows get ids 1 to 250, with 1 to 240 belonging to f and the last ten to
  // g.
  for (int i = 0; i < 250; ++i)
    insert("INSERT INTO backfill (external_id, flow_id, parameter, start_value, end_value, interval_secs, "
           "concurrency, total, cancelled, created_at) VALUES (randomblob(16), " +
           std::to_string(i < 240 ? f : g) + ", 'day', 'a', 'b', " + (i % 2 ? "86400" : "0.5") +
           ", 2, 3, " + std::to_string(i % 3) + ", 1)");
  auto of_f = store->list_backfills(f).value();
  // The list is cut at 200 rows, newest first, so it starts at 240 for f and at 250 for all flows.
  ASSERT_EQ(of_f.size(), 200u);
  EXPECT_EQ(of_f[0].id, 240);
  auto all = store->list_backfills(std::nullopt).value();
  EXPECT_EQ(all[0].id, 250);
  // Id 2 comes from i = 1: odd, so its interval was stored as the integer 86400, and 1 % 3 gives a
  // set cancelled flag.
  auto b = store->get_backfill(2).value();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->interval_secs, 86400.0);  // an INTEGER value read as its float
  EXPECT_TRUE(b->cancelled);             // any non-zero flag
  // An id with no row is an empty result, not an error.
  EXPECT_FALSE(store->get_backfill(0).value());
  EXPECT_FALSE(store->get_backfill(-1).value());
}

}  // namespace
