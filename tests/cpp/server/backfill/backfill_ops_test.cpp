// Backfill creation, queueing, the prefilter answer and its bounded wait, cancel and the status
// reads, against a real store and a recording engine pool.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "../lifecycle_fixture.hpp"
#include "core/json/parse.hpp"
#include "server/backfill/backfill.hpp"
#include "server/engines/engine_host.hpp"

namespace {

using namespace lifecycle_test;
namespace bf = tolvane_server::backfill;

// The default of region turns up in the parameters of runs that never name it: a run for
// 2024-01-03 gets "region":"eu".
constexpr const char* kSchema =
    R"({"type":"object","properties":{"day":{"type":"string","format":"date"},"region":{"default":"eu"}}})";

// A recording pool that can claim that an engine holds some runs, or that an engine ended.
class HoldingSupervisor : public FakeSupervisor {
 public:
  // Both sets are guarded by mu, the same lock as the queue and the job list. Tests take it before
  // changing them, because the server's own threads may be asking at that moment.
  std::set<std::int64_t> held;
  std::set<std::string> ended;
  bool run_held(std::int64_t id) override {
    std::lock_guard lk(mu);
    return held.contains(id);
  }
  bool engine_ended(const std::string& id) override {
    std::lock_guard lk(mu);
    return ended.contains(id);
  }
};

// Calls the backfill functions directly, without HTTP, and reads the effects from the database,
// the index and the recording pool. Creation answers before its runs or its job reach the pool, so
// the tests wait with eventually() before they look there.
class BackfillOps : public LifecycleTest {
 protected:
  // The base class has already built a state; reopen() replaces it with one that uses the holding
  // pool.
  void SetUp() override {
    LifecycleTest::SetUp();
    reopen();
  }
  // A state with a holding pool and a short bulk-completion wait.
  void reopen(std::uint64_t wait_secs = 300) {
    // Lets go of the old state before a new one is built over the same store.
    state.reset();
    hsup = std::make_shared<HoldingSupervisor>();
    // Both pointers refer to one object: sup serves the base fixture, and hsup gives access to
    // held and ended.
    sup = hsup;
    ServeConfig cfg;
    cfg.home = home.path().string();
    cfg.version = "3.3.1";
    cfg.bulk_complete_timeout_secs = wait_secs;
    AppParts parts;
    parts.supervisor = hsup;
    state = std::make_shared<AppState>(cfg, store, BoundAddr{"127.0.0.1", 4200}, parts);
    // The state gets a shared pointer to itself, which exists only once make_shared has returned.
    state->set_self(state);
  }

  bf::BackfillBody body(const std::string& text) {
    // Text that does not parse records a failure and yields a default body, so a typing error in a
    // test shows up here first.
    auto b = json::read_text<bf::BackfillBody>(text);
    EXPECT_TRUE(b) << text;
    return b ? *b : bf::BackfillBody{};
  }

  bf::BackfillStatus create(std::int64_t flow_id, const std::string& text) {
    auto s = bf::create_backfill_inner(state, load_flow(flow_id), body(text));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : bf::BackfillStatus{};
  }

  // Asks every 20 ms for up to 20 seconds and once more after the deadline. Call it without
  // holding hsup->mu, since predicates such as queued() take that lock themselves.
  template <class Pred>
  bool eventually(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }

  std::size_t queued() {
    std::lock_guard lk(hsup->mu);
    return hsup->queue.size();
  }
  std::size_t jobs() {
    std::lock_guard lk(hsup->mu);
    return hsup->jobs.size();
  }

  std::shared_ptr<HoldingSupervisor> hsup;
};

TEST_F(BackfillOps, CreatesTheRowAndItsRunsAndQueuesThem) {
  // The two limits end up in different pools: max_concurrent 2 becomes the total of the flow's
  // pool, and concurrency 3 from the body becomes the total of the backfill's own pool.
  auto fid = flow("load", R"({"priority":3,"max_concurrent":2})", kSchema);
  sql("UPDATE flow SET tags = '[\"nightly\"]' WHERE id = " + std::to_string(fid));
  // With reverse the range runs backwards, so start_value is the later day and the first run is
  // 2024-01-03. The "day" among the extra parameters must lose to the day computed for each run,
  // while "x" is added.
  auto s = create(fid, R"({"parameter":"day","start":"2024-01-01","end":"2024-01-03","concurrency":3,
                           "extra_parameters":{"x":1,"day":"ignored"},"force":true,"reverse":true})");
  const auto id = s.backfill.id;
  EXPECT_EQ(s.backfill.start_value, "2024-01-03");
  EXPECT_EQ(s.backfill.end_value, "2024-01-01");
  EXPECT_EQ(s.backfill.total, 3);
  EXPECT_EQ(s.backfill.concurrency, 3);
  EXPECT_EQ(s.counts, (std::map<std::string, std::int64_t>{{"Scheduled", 3}}));
  EXPECT_EQ(s.tag, "backfill:" + std::to_string(id));

  const std::string tag = "backfill:" + std::to_string(id);
  auto r = rows("SELECT name, parameters, tags, created_by, priority FROM run WHERE backfill_id = " +
                std::to_string(id) + " ORDER BY id");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0][0], "load-2024-01-03");
  EXPECT_EQ(r[0][1], R"({"day":"2024-01-03","region":"eu","x":1})");
  // The tags come in a fixed order: the flow's own, then the backfill's, then the one for force.
  EXPECT_EQ(r[0][2], "[\"nightly\",\"" + tag + "\",\"tolvane:force\"]");
  EXPECT_EQ(r[0][3], tag);
  EXPECT_EQ(r[0][4], "3");

  // Waits before taking the lock; the checks that follow read the pool's fields directly and hold
  // the lock to the end of the test.
  ASSERT_TRUE(eventually([&] { return queued() == 3; }));
  std::lock_guard lk(hsup->mu);
  EXPECT_EQ(hsup->totals[tag], 3.0);
  EXPECT_EQ(hsup->totals["flow:p/load"], 2.0);
  EXPECT_EQ(hsup->queue[0].priority, 3);
  bool has_pool = false;
  for (const auto& [pool, n] : hsup->queue[0].needs) has_pool = has_pool || pool == tag;
  EXPECT_TRUE(has_pool);
  EXPECT_TRUE(hsup->jobs.empty());  // force: no bulk-completion job
}

TEST_F(BackfillOps, AFailedRunInsertLeavesNoBackfillRow) {
  auto fid = flow("load", "{}", kSchema);
  // The trigger lets the first run in and aborts on the second of three. Both tables must be empty
  // afterwards, so the backfill row and its runs are written together or not at all.
  sql("CREATE TRIGGER refuse_second BEFORE INSERT ON run WHEN NEW.name = 'load-2024-01-02' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto s = bf::create_backfill_inner(state, load_flow(fid),
                                     body(R"({"parameter":"day","start":"2024-01-01","end":"2024-01-03"})"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ApiError::Kind::Internal);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM backfill")[0][0], "0");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM run")[0][0], "0");
}

TEST_F(BackfillOps, BulkCompletionAsksTheEngineAndSkipsWhatItNames) {
  auto fid = flow("load", R"({"has_bulk_complete":true})", kSchema);
  auto s = create(fid, R"({"parameter":"day","start":"2024-01-01","end":"2024-01-04"})");
  const auto id = s.backfill.id;
  ASSERT_TRUE(eventually([&] { return jobs() == 1; }));
  {
    std::lock_guard lk(hsup->mu);
    EXPECT_EQ(json::to_string(hsup->jobs[0]),
              R"({"backfill_id":)" + std::to_string(id) + R"(,"flow_id":)" + std::to_string(fid) +
                  R"(,"kind":"bulk_complete"})");
  }
  // The job was sent but the runs stay out of the queue until the engine's answer arrives.
  EXPECT_EQ(queued(), 0u);

  // The answer names 2024-01-01 once, 2024-01-03 twice and a day that has no run. Two of the four
  // runs are skipped and the other two queued; the repeat and the unknown day do no harm.
  auto n = bf::prefilter(state, id, {"2024-01-01", "2024-01-03", "2024-01-03", "1999-01-01"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(queued(), 2u);
  auto r = rows("SELECT json_extract(parameters, '$.day'), state_type, state_name, state_message FROM run "
                "WHERE backfill_id = " + std::to_string(id) + " ORDER BY id");
  ASSERT_EQ(r.size(), 4u);
  // A skipped run has the type Completed and only the name Skipped, so code that looks at the type
  // sees it as finished.
  EXPECT_EQ(r[0], (std::vector<std::string>{"2024-01-01", "Completed", "Skipped", "already complete (bulk_complete)"}));
  EXPECT_EQ(r[1][1], "Scheduled");
  EXPECT_EQ(r[2][2], "Skipped");
  // A second answer queues nothing twice.
  ASSERT_TRUE(bf::prefilter(state, id, {}));
  EXPECT_EQ(queued(), 2u);

  auto unknown = bf::prefilter(state, id + 100, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "backfill not found");
}

TEST_F(BackfillOps, WithoutAPrefilterAnswerTheRunsAreQueuedAfterTheWait) {
  // A wait of one second in place of 300, since nobody answers the prefilter in this test and the
  // timeout alone has to queue the runs.
  reopen(1);
  auto fid = flow("load", R"({"has_bulk_complete":true})", kSchema);
  create(fid, R"({"parameter":"day","start":"2024-01-01","end":"2024-01-02"})");
  ASSERT_TRUE(eventually([&] { return jobs() == 1; }));
  EXPECT_TRUE(eventually([&] { return queued() == 2; })) << "the runs were not queued after the wait";
}

TEST_F(BackfillOps, WhenTheEngineThatTookTheJobEndsWithoutAnAnswerTheRunsAreQueued) {
  auto fid = flow("load", R"({"has_bulk_complete":true})", kSchema);
  create(fid, R"({"parameter":"day","start":"2024-01-01","end":"2024-01-02"})");
  ASSERT_TRUE(eventually([&] { return jobs() == 1; }));
  json::Value job;
  {
    std::lock_guard lk(hsup->mu);
    job = hsup->jobs[0];
  }
  // Plays the part of the engine's connection: job_taken() records that e1 holds the job, which
  // ties the wait to that engine's life.
  tolvane_server::StateEngineHost host(state, nullptr);
  host.job_taken(job, "e1");
  // A fixed pause, because the check is that nothing happens: runs queued too early would show up
  // within it.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(queued(), 0u) << "queued while the engine still works on the job";
  {
    std::lock_guard lk(hsup->mu);
    hsup->ended.insert("e1");
  }
  // Well before the 300 s wait is over.
  EXPECT_TRUE(eventually([&] { return queued() == 2; })) << "the runs were not queued when the engine ended";
}

TEST_F(BackfillOps, RunsWaitingForTheirPrefilterKeepPoolAndPriorityAcrossARestart) {
  auto fid = flow("load", R"({"has_bulk_complete":true,"priority":4})", kSchema);
  auto s = create(fid, R"({"parameter":"day","start":"2024-01-01","end":"2024-01-02","concurrency":2})");
  ASSERT_TRUE(eventually([&] { return jobs() == 1; }));
  // No prefilter answer was given before the restart, so reconcile() has to rebuild the queue
  // entries from what the store holds: priority 4, the backfill's pool and its total of 2.
  restart();
  ASSERT_TRUE(AppState::reconcile(state));
  const std::string tag = "backfill:" + std::to_string(s.backfill.id);
  std::lock_guard lk(sup->mu);
  ASSERT_EQ(sup->queue.size(), 2u);
  for (const auto& q : sup->queue) {
    EXPECT_EQ(q.priority, 4);
    bool pool = false;
    for (const auto& [name, n] : q.needs) pool = pool || name == tag;
    EXPECT_TRUE(pool);
  }
  EXPECT_EQ(sup->totals[tag], 2.0);
}

TEST_F(BackfillOps, CancelEndsUnstartedRunsAndAsksEnginesForTheRest) {
  auto fid = flow("load", "{}", kSchema);
  auto s = create(fid, R"({"parameter":"day","start":"2024-01-01","end":"2024-01-05"})");
  const auto id = s.backfill.id;
  ASSERT_TRUE(eventually([&] { return queued() == 5; }));
  auto ids = rows("SELECT id FROM run WHERE backfill_id = " + std::to_string(id) + " ORDER BY id");
  // Of the five runs, three are put into different states below; the fourth and fifth stay
  // untouched and are the ones the cancel can end directly.
  const auto r0 = std::stoll(ids[0][0]), r1 = std::stoll(ids[1][0]), r2 = std::stoll(ids[2][0]);
  // r0 runs on an engine; r1 was handed to an engine after its page was read; r2 completed.
  move(r0, st(StateType::Running));
  sql("UPDATE run SET engine_pid = 4242 WHERE id = " + std::to_string(r0));
  {
    std::lock_guard lk(hsup->mu);
    // The row of r1 still says Scheduled. Only the pool knows that an engine has it, so the cancel
    // must ask the pool and not rely on the database alone.
    hsup->held.insert(r1);
  }
  move(r2, st(StateType::Completed));

  auto c = bf::cancel_backfill_inner(state, id);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->backfill.cancelled);
  // Adds up to the five runs: r0 and r1 are Cancelling because an engine has to end them, r2 keeps
  // its result, and r3 and r4 are Cancelled at once.
  EXPECT_EQ(c->counts, (std::map<std::string, std::int64_t>{{"Cancelling", 2}, {"Completed", 1}, {"Cancelled", 2}}));
  auto msg = rows("SELECT state_message FROM run WHERE state_type = 'Cancelled' LIMIT 1");
  EXPECT_EQ(msg[0][0], "backfill cancelled");
  const auto r3 = std::stoll(ids[3][0]), r4 = std::stoll(ids[4][0]);
  for (auto q : hsup->queued_ids()) EXPECT_TRUE(q != r1 && q != r3 && q != r4) << q;
  {
    std::lock_guard lk(hsup->mu);
    // Only the runs cancelled directly release their grants (r2 released its own when it ended).
    std::set<std::int64_t> finished(hsup->finished.begin(), hsup->finished.end());
    EXPECT_EQ(finished, (std::set<std::int64_t>{r2, r3, r4}));
  }
  // Index: the cancelled runs are gone; the held ones are marked.
  auto e0 = state->index.get(r0), e1 = state->index.get(r1);
  // Stops the test here if either entry is missing, since the next line dereferences both.
  ASSERT_TRUE(e0 && e1);
  EXPECT_TRUE(e0->cancel_requested && e1->cancel_requested);
  EXPECT_EQ(state->index.get(r3), std::nullopt);
  auto counts = state->index.counts(std::nullopt);
  // r1 was Scheduled until the cancel, so zero also shows that marking a held run moves it out of
  // that count.
  EXPECT_EQ(counts.runs["Scheduled"], 0);

  // A second cancel changes nothing further.
  auto again = bf::cancel_backfill_inner(state, id);
  ASSERT_TRUE(again);
  // The runs that are already Cancelling or Cancelled are not counted or changed a second time.
  EXPECT_EQ(again->counts, c->counts);
  EXPECT_FALSE(bf::cancel_backfill_inner(state, id + 100));
}

// The answer comes before the registration has queued the runs; a cancel sent right after it
// waits for the registration, so that no run it cancels is queued afterwards.
TEST_F(BackfillOps, ACancelRightAfterTheAnswerLeavesNoRunQueued) {
  auto fid = flow("load", "{}", kSchema);
  // The range has 366 + 365 + 365 days for 2020 to 2022 and 31 + 28 + 31 + 14 for 2023, which
  // makes 1,200. Many runs keep the registration busy for longer, so the cancel has a chance to
  // meet it.
  auto s = create(fid, R"({"parameter":"day","start":"2020-01-01","end":"2023-04-14"})");  // 1,200 days
  ASSERT_EQ(s.backfill.total, 1200);
  EXPECT_EQ(s.counts, (std::map<std::string, std::int64_t>{{"Scheduled", 1200}}));
  // There is deliberately no eventually() before this call; waiting for the queue first would
  // remove the overlap that the test is about.
  auto c = bf::cancel_backfill_inner(state, s.backfill.id);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->counts, (std::map<std::string, std::int64_t>{{"Cancelled", 1200}}));
  EXPECT_EQ(queued(), 0u) << "cancelled runs were queued";
  EXPECT_EQ(state->index.counts(std::nullopt).runs["Scheduled"], 0);
}

// A cancel waiting for a registration goes on once the server stops (a stopping registration
// queues nothing more), so that the server's stop never waits on it.
TEST_F(BackfillOps, ACancelWaitingForARegistrationEndsWhenTheServerStops) {
  auto fid = flow("load", "{}", kSchema);
  auto s = create(fid, R"({"parameter":"day","values":["2024-01-01","2024-01-02"]})");
  // Lets the real registration finish first, so that only the id inserted by hand below can hold
  // the cancel back.
  ASSERT_TRUE(eventually([&] { return queued() == 2; }));
  const auto id = s.backfill.id;
  auto regs = state->backfill_registrations;
  {
    std::lock_guard lk(regs->mu);
    regs->running.insert(id);  // a registration that does not end by itself
  }
  // launch::async makes the cancel start on its own thread. A deferred task would not run before
  // get(), and wait_for() would never report it ready.
  auto cancel = std::async(std::launch::async, [&] { return bf::cancel_backfill_inner(state, id); });
  // Nothing is notified here, so a cancel that is already waiting has to notice the flag by
  // itself. One that starts only after this line must end as well.
  state->stopping.store(true);
  const bool ended = cancel.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  {
    std::lock_guard lk(regs->mu);
    // Needed even when the test fails: get() below blocks until the cancel returns, so a cancel
    // still waiting on this id would hang the whole test program.
    regs->running.erase(id);  // lets a cancel that still waits go, so that the test ends
  }
  regs->cv.notify_all();
  EXPECT_TRUE(ended) << "the cancel still waited for the registration after the server stopped";
  auto c = cancel.get();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->counts, (std::map<std::string, std::int64_t>{{"Cancelled", 2}}));
}

TEST_F(BackfillOps, AFailedCancelBatchPutsTheRunsBackInTheQueue) {
  auto fid = flow("load", "{}", kSchema);
  auto s = create(fid, R"({"parameter":"day","start":"2024-01-01","end":"2024-01-03"})");
  ASSERT_TRUE(eventually([&] { return queued() == 3; }));
  // Refuses every change of a run to Cancelled, so the batch fails in the database after the
  // cancel has begun its work.
  sql("CREATE TRIGGER refuse_cancel BEFORE UPDATE OF state_type ON run WHEN NEW.state_type = 'Cancelled' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto c = bf::cancel_backfill_inner(state, s.backfill.id);
  // The cancel still answers with a status and not an error; its counts show that all three runs
  // stayed Scheduled.
  ASSERT_TRUE(c);
  EXPECT_EQ(c->counts, (std::map<std::string, std::int64_t>{{"Scheduled", 3}}));
  // A run that is Scheduled in the store but absent from the queue would not be started from
  // there, so the queue must hold all three again.
  EXPECT_EQ(queued(), 3u) << "runs were left out of the queue";
}

TEST_F(BackfillOps, ListsNewestFirstWithCounts) {
  auto fid = flow("load", "{}", kSchema);
  // Uses a list of values in place of a range; the two backfills have one and two runs, so their
  // counts tell them apart.
  auto a = create(fid, R"({"parameter":"day","values":["2024-01-01"]})");
  auto b = create(fid, R"({"parameter":"day","values":["2024-01-01","2024-01-02"]})");
  auto list = bf::list_statuses(*state, fid);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].backfill.id, b.backfill.id);
  EXPECT_EQ((*list)[0].counts["Scheduled"], 2);
  EXPECT_EQ((*list)[1].backfill.id, a.backfill.id);
  // A flow id without backfills gives an empty list, not an error.
  EXPECT_TRUE(bf::list_statuses(*state, fid + 50)->empty());
  auto text = bf::to_json((*list)[1]);
  // The order of the fields is fixed too: the backfill's own fields stand at the top level,
  // starting with id and external_id, and counts and tag follow as neighbours.
  EXPECT_TRUE(text.starts_with(R"({"id":)" + std::to_string(a.backfill.id) + R"(,"external_id":")")) << text;
  EXPECT_NE(text.find(R"("cancelled":false,"created_at":)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("counts":{"Scheduled":1},"tag":"backfill:)"), std::string::npos) << text;
}

}  // namespace

namespace {

TEST(BackfillSchemas, BodiesAndStatus) {
  auto body = bf::backfill_body_components();
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0].first, "BackfillBody");
  auto b = body[0].second.to_value();
  EXPECT_EQ(b.find("required")->dump(), R"(["parameter"])");
  // Optional fields admit null as well as their type; parameter is the only required one.
  EXPECT_EQ(b.find("properties")->find("concurrency")->dump(), R"({"format":"int64","type":["integer","null"]})");
  // Compares the schema's text and not its parsed value, so the order of the keys is checked as
  // well.
  EXPECT_EQ(bf::prefilter_body_components()[0].second.to_json(),
            R"({"type":"object","required":["skip"],"properties":{"skip":{"type":"array","items":{"type":"string"}}}})");
  auto status = bf::backfill_status_components();
  // More components may follow, but the first two must be the status and the backfill it refers
  // to, as the lines below read them by position.
  ASSERT_GE(status.size(), 2u);
  EXPECT_EQ(status[0].first, "BackfillStatus");
  EXPECT_EQ(status[1].first, "Backfill");
  auto s = status[0].second.to_value();
  ASSERT_TRUE(s.find("allOf"));
  // The status schema includes the Backfill schema by reference instead of nesting it under a
  // name, which matches the flat JSON that to_json() writes.
  EXPECT_EQ(s.find("allOf")->as_array()[0].dump(), R"({"$ref":"#/components/schemas/Backfill"})");
}

}  // namespace
