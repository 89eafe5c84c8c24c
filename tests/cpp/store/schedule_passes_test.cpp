// The write command of a materialisation pass: every schedule's share all or nothing, one commit.
#include <stdexcept>

#include "cmd_helpers.hpp"
#include "store/read/on_connection.hpp"
#include "store/schedule_passes.hpp"

namespace store_test {
namespace {

using tolvane_store::Connection;
using tolvane_store::SchedulePass;
using tolvane_store::StoreError;

class SchedulePassesTest : public CmdTest {
 protected:
  // A pass that creates one run named `name`, then ends as `end` says.
  enum class End { Ok, Error, Throw };
  SchedulePass pass(std::int64_t schedule_id, std::string name, End end) {
    return {schedule_id, [this, name, end](Connection& c) -> std::expected<tolvane_store::PassEnd, StoreError> {
              w::CreateRun r;
              r.flow_id = flow;
              r.name = name;
              r.state = State::make(StateType::Scheduled);
              if (auto made = w::create_run(c, r); !made) return std::unexpected(made.error());
              if (end == End::Error)
                return std::unexpected(StoreError(tolvane_store::error::IoError::other("refused")));
              if (end == End::Throw) throw std::runtime_error("boom");
              return {};
            }};
  }
};

TEST_F(SchedulePassesTest, AFailingScheduleLeavesNothingAndTheOthersAreCommittedTogether) {
  const auto before = store->commits();
  std::vector<SchedulePass> passes;
  passes.push_back(pass(1, "a", End::Ok));
  passes.push_back(pass(2, "b", End::Error));
  passes.push_back(pass(3, "c", End::Throw));
  passes.push_back(pass(4, "d", End::Ok));
  auto out = tolvane_store::write_schedule_passes(*store, std::move(passes));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 4u);
  EXPECT_FALSE((*out)[0]);
  ASSERT_TRUE((*out)[1]);
  EXPECT_EQ((*out)[1]->message(), "refused");
  ASSERT_TRUE((*out)[2]);
  EXPECT_NE((*out)[2]->message().find("boom"), std::string::npos);
  EXPECT_FALSE((*out)[3]);
  EXPECT_EQ(store->commits() - before, 1u);
  // The failed passes' runs are gone with their state history; the others' are kept.
  EXPECT_EQ(one("SELECT group_concat(name, ',') FROM (SELECT name FROM run ORDER BY id)"), "a,d");
  EXPECT_EQ(one("SELECT COUNT(*) FROM run_state"), "2");
}

TEST_F(SchedulePassesTest, TheReadsOfAPassSeeWhatEarlierPassesWrote) {
  w::ScheduleWrite s;
  s.flow_id = flow;
  s.spec = R"({"kind":"interval","every":60})";
  auto sid = tolvane_store::upsert_schedule(*store, s);
  ASSERT_TRUE(sid);
  ASSERT_TRUE(tolvane_store::add_skips(*store, *sid, {100, 200, 300}, "test"));
  std::vector<std::vector<std::int64_t>> seen_skips;
  std::vector<std::size_t> seen_marks;
  auto look = [&](Connection& c) -> std::expected<tolvane_store::PassEnd, StoreError> {
    auto skips = tolvane_store::read::skips_on(c, *sid);
    if (!skips) return std::unexpected(skips.error());
    seen_skips.push_back(*skips);
    auto marks = tolvane_store::read::future_run_marks_on(c, *sid, 150);
    if (!marks) return std::unexpected(marks.error());
    seen_marks.push_back(marks->size());
    return {};
  };
  std::vector<SchedulePass> passes;
  passes.push_back({*sid, look});
  passes.push_back({*sid, [&](Connection& c) -> std::expected<tolvane_store::PassEnd, StoreError> {
                      if (auto d = w::delete_skips_before(c, *sid, 150); !d) return std::unexpected(d.error());
                      w::CreateRun r;
                      r.flow_id = flow;
                      r.name = "later";
                      r.schedule_id = *sid;
                      r.scheduled_time = 400;
                      r.state = State::make(StateType::Scheduled);
                      if (auto made = w::create_run(c, r); !made) return std::unexpected(made.error());
                      return {};
                    }});
  passes.push_back({*sid, look});
  auto out = tolvane_store::write_schedule_passes(*store, std::move(passes));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(seen_skips.size(), 2u);
  EXPECT_EQ(seen_skips[0], (std::vector<std::int64_t>{100, 200, 300}));
  EXPECT_EQ(seen_skips[1], (std::vector<std::int64_t>{200, 300}));
  EXPECT_EQ(seen_marks, (std::vector<std::size_t>{0, 1}));
}

// A failing pass rolls the command back to its start; the passes before it are run again and kept
// once, the passes after it run once. A pass asking to run again is run again (after the passes
// before it) with what it chose to change, and only its last run is kept.
TEST_F(SchedulePassesTest, PassesBeforeAFailureRunAgainAndAPassMayAskToTryLess) {
  std::vector<int> calls(4, 0);
  std::size_t fires = 3;  // what the third pass tries; it asks for another go with one fewer
  auto counted = [&](std::size_t k, SchedulePass p) {
    return SchedulePass{p.schedule_id, [&calls, k, body = std::move(p.body)](Connection& c) {
                          ++calls[k];
                          return body(c);
                        }};
  };
  std::vector<SchedulePass> passes;
  passes.push_back(counted(0, pass(1, "a", End::Ok)));
  passes.push_back(counted(1, pass(2, "b", End::Error)));
  passes.push_back(counted(2, {3, [&, this](Connection& c) -> std::expected<tolvane_store::PassEnd, StoreError> {
                                 for (std::size_t f = 0; f < fires; ++f) {
                                   w::CreateRun r;
                                   r.flow_id = flow;
                                   r.name = "c" + std::to_string(f);
                                   r.state = State::make(StateType::Scheduled);
                                   if (auto made = w::create_run(c, r); !made) return std::unexpected(made.error());
                                 }
                                 if (fires == 3) {
                                   fires = 2;
                                   return tolvane_store::PassEnd::Again;
                                 }
                                 return tolvane_store::PassEnd::Done;
                               }}));
  passes.push_back(counted(3, pass(4, "d", End::Ok)));
  const auto before = store->commits();
  auto out = tolvane_store::write_schedule_passes(*store, std::move(passes));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE((*out)[0]);
  ASSERT_TRUE((*out)[1]);
  EXPECT_FALSE((*out)[2]);
  EXPECT_FALSE((*out)[3]);
  // a: first run, again after b failed, again after c asked; b: once; c: twice; d: once.
  EXPECT_EQ(calls, (std::vector<int>{3, 1, 2, 1}));
  EXPECT_EQ(store->commits() - before, 1u);
  EXPECT_EQ(one("SELECT group_concat(name, ',') FROM (SELECT name FROM run ORDER BY id)"), "a,c0,c1,d");
  EXPECT_EQ(one("SELECT COUNT(*) FROM run_state"), "4");
}

// A pass that asks to run again without end fails alone, and the others are still written.
TEST_F(SchedulePassesTest, APassThatNeverSettlesFails) {
  std::vector<SchedulePass> passes;
  passes.push_back(pass(1, "a", End::Ok));
  passes.push_back({2, [](Connection&) -> std::expected<tolvane_store::PassEnd, StoreError> {
                      return tolvane_store::PassEnd::Again;
                    }});
  auto out = tolvane_store::write_schedule_passes(*store, std::move(passes));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE((*out)[0]);
  ASSERT_TRUE((*out)[1]);
  EXPECT_NE((*out)[1]->message().find("again"), std::string::npos);
  EXPECT_EQ(one("SELECT group_concat(name, ',') FROM run"), "a");
}

}  // namespace
}  // namespace store_test
