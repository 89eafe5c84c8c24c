// Run creation with unique-key admission, batch creation, the lease claim and the small run updates.
#include "cmd_helpers.hpp"

namespace store_test {
namespace {

using tolvane_store::error::Kind;

class RunCmdTest : public CmdTest {
 protected:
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
  auto again = create(w::UniqueCheck{"k", {}, std::nullopt});
  ASSERT_FALSE(again);
  ASSERT_EQ(again.error().kind(), Kind::UniqueConflict);
  EXPECT_EQ(again.error().get<tolvane_store::error::UniqueConflict>()->existing, none->first);
  EXPECT_EQ(again.error().message(), "run " + std::to_string(none->first) + " already holds the unique key");

  sql("UPDATE run SET state_type = 'Completed'");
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
  EXPECT_TRUE(create(w::UniqueCheck{"k", {}, created + 1'000'000'000}));
  // Without a check nothing conflicts and no key is stored.
  auto plain = create(std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(one("SELECT unique_key IS NULL FROM run WHERE id = " + std::to_string(plain->first)), "1");
}

TEST_F(RunCmdTest, FirstStateAndScheduleFireUniqueness) {
  auto running = create(std::nullopt, state_at(StateType::Running, 1));
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().message(), "transition rejected: invalid-entry");
  EXPECT_EQ(one("SELECT COUNT(*) FROM run"), "0");  // rolled back with its command

  auto pending = create(std::nullopt, state_at(StateType::Pending, 1));
  ASSERT_TRUE(pending);
  EXPECT_EQ(one("SELECT state_type || ',' || (SELECT COUNT(*) FROM run_state) FROM run"), "Pending,1");
  EXPECT_EQ(one("SELECT length(external_id) FROM run"), "16");

  w::CreateRun r;
  r.flow_id = flow;
  r.name = "s";
  r.schedule_id = 7;
  r.scheduled_time = 100;
  ASSERT_TRUE(tolvane_store::create_run_full(*store, r));
  auto dup = tolvane_store::create_run_full(*store, r);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), Kind::Sqlite);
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
  EXPECT_LT((*ok)[0].first, (*ok)[1].first);
}

TEST_F(RunCmdTest, LeaseClaim) {
  const int64_t run = new_run();
  EXPECT_EQ(tolvane_store::claim_run(*store, run, "server", 2, "h1").value_or(-1), 1);
  EXPECT_EQ(tolvane_store::claim_run(*store, run, "w1", std::nullopt, std::nullopt).value_or(-1), 2);
  EXPECT_EQ(one("SELECT host || ',' || (processor IS NULL) || ',' || source_hash || ',' || lease FROM run"),
            "w1,1,h1,2");
  auto missing = tolvane_store::claim_run(*store, run + 1, "server", 0, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "query returned no rows");
}

TEST_F(RunCmdTest, SmallUpdatesAndBulkTransitions) {
  const int64_t a = new_run(state_at(StateType::Scheduled, 1));
  const int64_t b = new_run(state_at(StateType::Completed, 1));
  ASSERT_TRUE(tolvane_store::merge_run_attributes(*store, a, R"({"x":1,"y":{"z":2}})").value_or(false));
  ASSERT_TRUE(tolvane_store::merge_run_attributes(*store, a, R"({"x":null})").value_or(false));
  EXPECT_EQ(one("SELECT attributes FROM run WHERE id = " + std::to_string(a)), R"({"y":{"z":2}})");
  EXPECT_FALSE(tolvane_store::merge_run_attributes(*store, a, "{bad"));
  EXPECT_EQ(one("SELECT attributes FROM run WHERE id = " + std::to_string(a)), R"({"y":{"z":2}})");
  EXPECT_FALSE(tolvane_store::merge_run_attributes(*store, 999, "{}").value_or(true));

  EXPECT_TRUE(tolvane_store::reschedule_run(*store, a, 50, R"({"p":1})").value_or(false));
  EXPECT_FALSE(tolvane_store::reschedule_run(*store, b, 50, "{}").value_or(true));

  auto moved = tolvane_store::transition_runs(*store, {a, b, 999}, state_at(StateType::Cancelled, 5));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, std::vector<int64_t>{a});
}

}  // namespace
}  // namespace store_test
