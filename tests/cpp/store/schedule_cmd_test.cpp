// Schedule writes, skips and skip marks; rules, firings and expectations; key-value rows, task
// state and run messages with their stored wait answers.
#include "cmd_helpers.hpp"

namespace store_test {
namespace {

using tolvane_store::error::Kind;

class ScheduleCmdTest : public CmdTest {
 protected:
  // Writes a schedule without an id, so a new row is made for the fixture's flow. The check is an
  // EXPECT because gtest's ASSERT macros return without a value and cannot be used in a function
  // that gives one; a failed write gives 0.
  int64_t schedule() {
    w::ScheduleWrite s;
    s.flow_id = flow;
    s.spec = R"({"kind":"interval","every":60})";
    auto id = tolvane_store::upsert_schedule(*store, s);
    EXPECT_TRUE(id);
    return id.value_or(0);
  }
};

TEST_F(ScheduleCmdTest, UpsertAndPatch) {
  const int64_t id = schedule();
  EXPECT_EQ(one("SELECT created_at = updated_at FROM schedule"), "1");
  // These values tell what a rewrite keeps from what it replaces: paused_reason and created_at
  // come through it, while catchup_window, which the rewrite leaves unset, goes from 5 to NULL.
  sql("UPDATE schedule SET paused_reason = 'p', created_at = 1, catchup_window = 5");
  w::ScheduleWrite rewrite;
  rewrite.id = id;
  rewrite.flow_id = 12345;  // not written on update
  rewrite.spec = "{}";
  auto again = tolvane_store::upsert_schedule(*store, rewrite);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, id);
  EXPECT_EQ(one("SELECT flow_id || paused_reason || created_at || coalesce(catchup_window, 'NULL') FROM schedule"),
            std::to_string(flow) + "p1NULL");
  // Rewriting a schedule that does not exist is reported, not answered as done.
  rewrite.id = id + 100;
  auto missing = tolvane_store::upsert_schedule(*store, rewrite);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "schedule not found");

  w::SchedulePatch p;
  p.jitter = 7;
  p.paused_reason = std::optional<std::string>{};  // present but empty: NULL
  p.active = false;
  // The value_or fallback is the opposite of the expected answer here and in the checks below, so
  // a store error fails them too.
  EXPECT_TRUE(tolvane_store::patch_schedule(*store, id, p).value_or(false));
  EXPECT_EQ(one("SELECT jitter || coalesce(paused_reason, 'NULL') || active FROM schedule"), "7NULL0");
  // An empty patch still answers true when the schedule exists; false tells that no schedule has
  // the id.
  EXPECT_TRUE(tolvane_store::patch_schedule(*store, id, {}).value_or(false));
  EXPECT_FALSE(tolvane_store::patch_schedule(*store, id + 100, {}).value_or(true));
}

TEST_F(ScheduleCmdTest, SkipsMarksAndUnstartedRuns) {
  const int64_t id = schedule();
  // The counts are of rows changed, not of times passed: the repeated 10 counts once, then 20 is
  // already there and only 30 is new, then 40 was never skipped and only 30 goes. The skips left
  // are 10 and 20.
  EXPECT_EQ(tolvane_store::add_skips(*store, id, {10, 10, 20}, "me").value_or(0), 2u);
  EXPECT_EQ(tolvane_store::add_skips(*store, id, {20, 30}, "me").value_or(0), 1u);
  EXPECT_EQ(tolvane_store::delete_skips(*store, id, {30, 40}).value_or(0), 1u);
  EXPECT_FALSE(tolvane_store::add_skips(*store, id + 1, {1}, "me"));  // no such schedule

  auto scheduled_run = [&](int64_t t) {
    w::CreateRun r;
    r.flow_id = flow;
    r.name = "s";
    r.schedule_id = id;
    r.scheduled_time = t;
    r.state = state_at(StateType::Scheduled, 1);
    return tolvane_store::create_run_full(*store, r)->first;
  };
  // Three runs for three outcomes: at10 falls on a skipped time, at50 does not, and held falls on
  // the skipped time 20 but gets an engine_pid, which keeps it from being marked or dropped.
  const int64_t at10 = scheduled_run(10), at50 = scheduled_run(50), held = scheduled_run(20);
  sql("UPDATE run SET engine_pid = 1 WHERE id = " + std::to_string(held));
  auto marked = tolvane_store::sync_skip_marks(*store, id);
  ASSERT_TRUE(marked);
  EXPECT_EQ(*marked, std::vector<int64_t>{at10});
  EXPECT_EQ(one("SELECT state_details FROM run WHERE id = " + std::to_string(at10)), R"({"skip":"user"})");
  // A sync returns the runs whose mark it changed, so a second one with the same skips returns
  // none. Once the skip at 10 is deleted, at10 is returned again because its mark is taken off.
  EXPECT_TRUE(tolvane_store::sync_skip_marks(*store, id)->empty());
  EXPECT_EQ(tolvane_store::delete_skips(*store, id, {10}).value_or(0), 1u);
  EXPECT_EQ(*tolvane_store::sync_skip_marks(*store, id), std::vector<int64_t>{at10});
  EXPECT_EQ(one("SELECT state_details FROM run WHERE id = " + std::to_string(at10)), "{}");

  // The bound itself is included: 20 is the one skip left by now, and it is deleted by a bound of
  // 20.
  EXPECT_EQ(tolvane_store::delete_skips_before(*store, id, 20).value_or(0), 1u);
  auto dropped = tolvane_store::drop_unstarted_runs(*store, id);
  ASSERT_TRUE(dropped);
  ASSERT_EQ(dropped->size(), 2u);
  EXPECT_EQ((*dropped)[0].id, at10);
  EXPECT_EQ((*dropped)[1].id, at50);
  // The dropped runs come back with the state they had, since their rows can no longer be asked
  // for it.
  EXPECT_EQ((*dropped)[0].state_type, std::optional<std::string>("Scheduled"));
  EXPECT_TRUE(tolvane_store::delete_schedule(*store, id).value_or(false));
  // Deleting the schedule does not take its runs along: the held run stays and still carries the
  // schedule's id.
  EXPECT_EQ(one("SELECT COUNT(*) FROM run WHERE schedule_id = " + std::to_string(id)), "1");  // the held run
  EXPECT_FALSE(tolvane_store::delete_schedule(*store, id).value_or(true));
}

TEST_F(ScheduleCmdTest, RulesFiringsAndExpectations) {
  w::RuleWrite rw{std::nullopt, "r", true, "code", "mod", "{}"};
  auto rule = tolvane_store::upsert_rule(*store, rw);
  ASSERT_TRUE(rule);
  // With an id set the same call rewrites that rule, and an id that matches none is an error
  // rather than an insert, which is why one rule is counted below.
  rw.id = *rule;
  rw.name = "renamed";
  EXPECT_EQ(tolvane_store::upsert_rule(*store, rw).value_or(0), *rule);
  rw.id = *rule + 100;
  auto missing = tolvane_store::upsert_rule(*store, rw);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "rule not found");
  EXPECT_EQ(one("SELECT COUNT(*) || name FROM rule"), "1renamed");

  ASSERT_TRUE(tolvane_store::record_firing(*store, *rule, std::nullopt, std::nullopt, "[]"));
  auto f2 = tolvane_store::record_firing(*store, *rule, 5, 6, "[]");
  ASSERT_TRUE(f2);
  // Both firings are counted on the rule, and last_fired must equal the timestamp stored with the
  // second one, so the two tables agree.
  EXPECT_EQ(one("SELECT fire_count || ',' || (last_fired = (SELECT timestamp FROM rule_firing WHERE id = " +
                std::to_string(*f2) + ")) FROM rule"),
            "2,1");
  EXPECT_FALSE(tolvane_store::record_firing(*store, *rule + 100, std::nullopt, std::nullopt, "[]"));

  // Arming the same rule and key while an expectation is open gives back the open one with its
  // first deadline. The second call asks for 999, yet disarming at 101 finds nothing, because 100
  // still holds; disarming at exactly 100 is in time.
  auto e1 = tolvane_store::arm_expectation(*store, w::NewExpectation{*rule, "k", std::nullopt, std::nullopt, 1, 100});
  auto e2 = tolvane_store::arm_expectation(*store, w::NewExpectation{*rule, "k", std::nullopt, std::nullopt, 2, 999});
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(*e1, *e2);
  EXPECT_EQ(*tolvane_store::disarm_expectations(*store, *rule, "k", 101), std::vector<int64_t>{});  // past deadline
  EXPECT_EQ(*tolvane_store::disarm_expectations(*store, *rule, "k", 100), std::vector<int64_t>{*e1});
  // A disarmed expectation is no longer open, so it cannot be settled as well, and the next arming
  // of the same key makes a new row.
  EXPECT_FALSE(tolvane_store::settle_expectation(*store, *e1, "lapsed").value_or(true));
  auto e3 = tolvane_store::arm_expectation(*store, w::NewExpectation{*rule, "k", std::nullopt, std::nullopt, 3, 5});
  ASSERT_TRUE(e3);
  EXPECT_NE(*e3, *e1);
  EXPECT_EQ(tolvane_store::cancel_rule_expectations(*store, *rule).value_or(0), 1u);

  w::RuleWrite ui{std::nullopt, "ui", true, "ui", std::nullopt, "{}"};
  ASSERT_TRUE(tolvane_store::upsert_rule(*store, ui));
  // With an empty list the "code" rule is pruned and the "ui" rule stays. The pruned rule's
  // expectations go with it, hence the 0 after the name.
  EXPECT_EQ(tolvane_store::prune_code_rules(*store, {}).value_or(0), 1u);
  EXPECT_EQ(one("SELECT group_concat(name) || (SELECT COUNT(*) FROM expectation) FROM rule"), "ui0");
}

TEST_F(ScheduleCmdTest, KvTaskStateAndRetention) {
  const int64_t run = new_run();
  // A run that does not exist gives the answer false, not an error: an error would turn into true
  // here.
  EXPECT_FALSE(tolvane_store::task_state_set(*store, 999, "s", "k", "1").value_or(true));
  EXPECT_TRUE(tolvane_store::task_state_set(*store, run, "s", "k", "1").value_or(false));
  EXPECT_TRUE(tolvane_store::task_state_delete(*store, run, "s", "k").value_or(false));
  EXPECT_FALSE(tolvane_store::delete_variable(*store, "nope").value_or(true));
  ASSERT_TRUE(tolvane_store::set_variable(*store, "v", "1", "[]", true));
  sql("UPDATE variable SET created_at = 1");
  ASSERT_TRUE(tolvane_store::set_variable(*store, "v", "2", R"(["a"])", false));
  // Setting a variable again replaces value, tags and the secret flag but keeps created_at: "2",
  // then ["a"], then 0, then 1.
  EXPECT_EQ(one("SELECT value || tags || secret || created_at FROM variable"), R"(2["a"]01)");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tolvane_store::kv_set(*store, "k" + std::to_string(i), "v"));
  ASSERT_TRUE(store->flush());
  // Keys that begin with "ids." are not written by this test, so the count leaves them out.
  EXPECT_EQ(one("SELECT COUNT(*) FROM kv WHERE key NOT LIKE 'ids.%'"), "10");
  EXPECT_TRUE(tolvane_store::kv_delete(*store, "k1").value_or(false));

  auto bad = tolvane_store::delete_expired(*store, "run", 1, 5000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid retention does not apply to run");
  // Timestamps run from 1 to 12000, all below the cutoff of 1000000, so only the limit of 5000 a
  // call splits the work: 5000, 5000, 2000, then 0. An error would show as 9, which matches none
  // of these.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
      "INSERT INTO event (external_id, kind, timestamp) SELECT randomblob(16), 'e', i FROM n");
  std::vector<std::size_t> got;
  for (int i = 0; i < 4; ++i) got.push_back(tolvane_store::delete_expired(*store, "event", 1'000'000, 5000).value_or(9));
  EXPECT_EQ(got, (std::vector<std::size_t>{5000, 5000, 2000, 0}));
}

TEST_F(ScheduleCmdTest, RunMessagesAndStoredAnswers) {
  const int64_t run = new_run();
  auto claim = [&](int64_t index, const char* topic = "input") {
    return tolvane_store::run_message_claim(*store, run, topic, index);
  };
  // Nothing to claim is a success that holds no value; an error would give "x" and fail the check.
  EXPECT_EQ(claim(1).value_or("x"), std::nullopt);
  ASSERT_TRUE(tolvane_store::send_run_message(*store, run, "input", R"({"n":1})"));
  ASSERT_TRUE(tolvane_store::send_run_message(*store, run, "input", "abc"));
  EXPECT_EQ(claim(1).value_or(std::nullopt), std::optional<std::string>(R"({"input":{"n":1},"topic":"input"})"));
  // The answer is stored under its index, so claiming index 1 again repeats it and leaves the
  // second message for index 2. A payload that is not JSON, such as abc, is answered as a JSON
  // string.
  EXPECT_EQ(claim(1).value_or(std::nullopt), std::optional<std::string>(R"({"input":{"n":1},"topic":"input"})"));
  EXPECT_EQ(claim(2).value_or(std::nullopt), std::optional<std::string>(R"({"input":"abc","topic":"input"})"));
  EXPECT_EQ(one("SELECT value FROM kv WHERE key = 'run.input:" + std::to_string(run) + "'"),
            R"({"answers":{"1":{"input":{"n":1},"topic":"input"},"2":{"input":"abc","topic":"input"}},"v":2})");
  // A stored bare answer counts as topic "input"; one on another topic is replaced by a message.
  sql("UPDATE kv SET value = '{\"answers\":{\"3\":7,\"4\":{\"topic\":\"other\"}},\"v\":2,\"extra\":1}'");
  EXPECT_EQ(claim(3).value_or(std::nullopt), std::optional<std::string>("7"));
  ASSERT_TRUE(tolvane_store::send_run_message(*store, run, "input", "[1]"));
  EXPECT_EQ(claim(4).value_or(std::nullopt), std::optional<std::string>(R"({"input":[1],"topic":"input"})"));
  // Storing the new answer writes the value afresh from its answers and version: the bare 7 is
  // kept, while the unknown member "extra" is gone.
  EXPECT_EQ(one("SELECT value FROM kv WHERE key LIKE 'run.input:%'"),
            R"({"answers":{"3":7,"4":{"input":[1],"topic":"input"}},"v":2})");
  EXPECT_FALSE(tolvane_store::send_run_message(*store, 999, "input", "{}"));
}

}  // namespace
}  // namespace store_test
