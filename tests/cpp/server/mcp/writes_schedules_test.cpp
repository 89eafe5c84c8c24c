// The MCP schedule, scheduler, backfill and variable tools against a real store and an installed
// scheduler (fixed clock): answers, notes, read-backs and failure texts.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../scheduler_fixture.hpp"
#include "tool_calls.hpp"

namespace {

using namespace sched_test;
using mcp_test::at;
using mcp_test::Caller;
using mcp_test::keys;
namespace mcp = tolvane_server::mcp;

// Flow parameter schema for the backfill test. The single date parameter lets `start` and `end` be
// plain days, and with no interval given the step comes out as one day.
constexpr const char* kDaySchema =
    R"({"type":"object","properties":{"day":{"type":"string","format":"date"}},"required":["day"]})";

// The tests change things through the tools and then look past the answer, with SQL or through the
// scheduler, to see what was really stored.
class McpScheduleTools : public SchedTest {
 protected:
  // Each call gets a new caller, so whatever one call leaves for the next has to live in `state`.
  Caller client() { return Caller{state, "chat-desktop", std::nullopt}; }

  // Counts rows with plain SQL and returns the number as text, so compare it with "1", not 1. The
  // default condition `1` holds for each row. Both arguments are pasted in as they stand, so a
  // condition brings its own quotes, as in `source = 'mcp'`.
  std::string count(const std::string& table, const std::string& where = "1") {
    return rows("SELECT COUNT(*) FROM " + table + " WHERE " + where)[0][0];
  }

  // Stores an hourly schedule that looks declared in the flow's code. The lambda changes the write
  // before it is stored; `source` and `code_key` mark it, and the create, edit and delete tests
  // need that mark to reach their special answers.
  std::int64_t code_schedule(std::int64_t flow_id) {
    return schedule(flow_id, every(3600, kT0), [](tolvane_store::writer::ScheduleWrite& w) {
      w.source = "code";
      w.code_key = "flows.daily:0";
    });
  }
};

TEST_F(McpScheduleTools, CreateScheduleStoresAnMcpScheduleAndAnswersItsNextFires) {
  auto f = flow("daily");
  // Besides the schedule's own keys the arguments carry `persist`, `project` and `unknown`. The
  // call must still succeed, so extra keys are no reason to refuse.
  auto a = client().ok(mcp::tool_create_schedule,
                       R"({"flow":"daily","kind":"interval","interval":3600,"anchor":)" + std::to_string(kT0) +
                           R"(,"active":false,"persist":false,"project":"p","unknown":1})");
  // The key list is compared whole, which also proves that no `note` is present when the flow has
  // no other schedule.
  EXPECT_EQ(keys(a), "next_fires,schedule");
  const json::Value& s = at(a, "schedule");
  EXPECT_EQ(at(s, "source").as_string(), "mcp");
  EXPECT_EQ(at(s, "active"), json::Value(true));  // `active` is not a schedule body key
  EXPECT_EQ(at(s, "flow_id").as_int(), f);
  const auto& fires = at(a, "next_fires").as_array();
  ASSERT_EQ(fires.size(), 3u);
  // Fire times are in the clock's unit while `interval` is in seconds, hence the factor `kSec`.
  // Only the gaps are checked: an interval of 3600 must put each fire one hour after the one
  // before.
  EXPECT_EQ(fires[1].as_int() - fires[0].as_int(), 3600 * kSec);
  EXPECT_EQ(fires[2].as_int() - fires[1].as_int(), 3600 * kSec);
  EXPECT_EQ(count("schedule", "source = 'mcp'"), "1");

  // A flow that also declares a schedule in its code gets the note.
  auto g = flow("coded");
  // This has to come before the tool call, because the note depends on the coded schedule already
  // being stored.
  code_schedule(g);
  auto b = client().ok(mcp::tool_create_schedule, R"({"flow":"coded","kind":"cron","cron":"0 6 * * *"})");
  EXPECT_EQ(keys(b), "next_fires,note,schedule");
  EXPECT_EQ(at(b, "note").as_string(), "coded already has a schedule declared in its code; it now has more than one.");
}

TEST_F(McpScheduleTools, CreateScheduleRefusals) {
  flow("daily");
  struct Case {
    const char* args;
    const char* message;  // the whole text, or its start when it ends with ": "
  };
  // The cases run from a missing or unknown flow, through bodies that do not parse (no `kind`, an
  // unknown `catchup`), to bodies whose values are refused (negative jitter, catch-up on a
  // continuous schedule).
  const Case cases[] = {
      {R"({"kind":"interval","interval":60})", "flow is required"},
      {R"({"flow":"nope","kind":"interval","interval":60})", "flow \"nope\" is not registered"},
      {R"({"flow":"daily","interval":60})", "schedule is not valid: "},
      {R"({"flow":"daily","kind":"interval","interval":60,"catchup":"sometimes"})", "schedule is not valid: "},
      {R"({"flow":"daily","kind":"interval","interval":60,"jitter":-1})", "jitter must be zero or more"},
      {R"({"flow":"daily","kind":"continuous","delay":5,"catchup":"all"})",
       "a continuous schedule has no fires to catch up; leave catchup, catchup_max and catchup_window unset"},
  };
  for (const auto& c : cases) {
    std::string got = client().fail(mcp::tool_create_schedule, c.args);
    std::string_view want = c.message;
    // An expected text ending in ": " is only a prefix, and the size check demands some detail
    // after it. A bare "schedule is not valid: " would therefore fail.
    if (want.ends_with(": "))
      EXPECT_TRUE(got.starts_with(want) && got.size() > want.size()) << c.args << " -> " << got;
    else
      EXPECT_EQ(got, want) << c.args;
  }
  // A refusal must come before anything is written, so after all the cases the table is still
  // empty.
  EXPECT_EQ(count("schedule"), "0");
}

TEST_F(McpScheduleTools, CreateScheduleAnswersTheNewIdWhenAReadBackFails) {
  auto f = flow("daily");
  // Another schedule of the flow whose row cannot be read: listing the flow's schedules fails.
  auto broken = schedule(f, every(600, kT0));
  // The row stays in the table, but its `created_at` is now text that cannot be read as a time, so
  // any listing that includes it fails.
  sql("UPDATE schedule SET created_at = 'x' WHERE id = " + std::to_string(broken));
  auto a = client().ok(mcp::tool_create_schedule, R"({"flow":"daily","kind":"interval","interval":3600})");
  EXPECT_EQ(keys(a), "next_fires,note,schedule");
  // Ids grow, so one above `broken` shows that the answer describes the new schedule and not the
  // damaged one.
  EXPECT_GT(at(at(a, "schedule"), "id").as_int(), broken);
  // Only the start is compared, since the rest is the store's own error text. The failed check
  // becomes a note and not a failure, because the schedule itself was created.
  EXPECT_TRUE(at(a, "note").as_string().starts_with(
      "could not check whether daily also has a schedule declared in its code: internal error: "))
      << at(a, "note").as_string();

  // The new row itself cannot be read back: the answer still names it.
  sql("CREATE TRIGGER spoil AFTER INSERT ON schedule BEGIN UPDATE schedule SET created_at = 'x' WHERE id = NEW.id; END");
  // The trigger spoils the row as part of the insert, so the write succeeds and the first read of
  // it fails.
  auto b = client().ok(mcp::tool_create_schedule, R"({"flow":"daily","kind":"interval","interval":7200})");
  EXPECT_EQ(keys(b), "next_fires,note,schedule,schedule_id");
  const std::int64_t id = at(b, "schedule_id").as_int();
  // With no readable row `schedule` is null, and the separate `schedule_id` key is the caller's
  // only handle on what was created.
  EXPECT_EQ(at(b, "schedule"), json::Value(nullptr));
  // Counting works on the damaged row because it never reads `created_at`.
  EXPECT_EQ(count("schedule", "id = " + std::to_string(id) + " AND source = 'mcp'"), "1");
  const std::string note = at(b, "note").as_string();
  EXPECT_TRUE(note.starts_with("schedule " + std::to_string(id) + " was created, but reading it back failed (internal error: "))
      << note;
  // The closing advice matters: a client that took the note for a failure and called again would
  // end up with a second schedule.
  EXPECT_TRUE(note.ends_with("); it is stored, so do not create it again: see it with list_schedules")) << note;
}

TEST_F(McpScheduleTools, EditSchedule) {
  auto f = flow("daily");
  auto coded = code_schedule(f);
  // Only `interval` is sent; a patch need not repeat the rest of the schedule.
  auto a = client().ok(mcp::tool_edit_schedule, R"({"schedule_id":)" + std::to_string(coded) + R"(,"interval":1800})");
  EXPECT_EQ(keys(a), "next_fires,note,schedule");
  EXPECT_EQ(at(a, "note").as_string(),
            "This schedule is declared in the flow's code. The change lasts until the server restarts; then the "
            "flow's declaration applies again.");
  // The interval is kept as a floating-point number, so 1800 goes in and 1800.0 comes out.
  EXPECT_EQ(json::to_string(at(at(at(a, "schedule"), "schedule"), "interval")), "1800.0");

  auto own = schedule(f, cron("0 6 * * *"));
  // `kind` cannot be changed by an edit. Sending it is not an error, but the schedule stays a cron
  // one and still has its three next fires.
  auto b = client().ok(mcp::tool_edit_schedule, R"({"schedule_id":)" + std::to_string(own) + R"(,"kind":"interval"})");
  EXPECT_EQ(keys(b), "next_fires,schedule");
  EXPECT_EQ(at(at(at(b, "schedule"), "schedule"), "kind").as_string(), "cron");
  EXPECT_EQ(at(b, "next_fires").as_array().size(), 3u);

  EXPECT_EQ(client().fail(mcp::tool_edit_schedule, R"({"schedule_id":7000})"), "schedule 7000 not found");
  EXPECT_EQ(client().fail(mcp::tool_edit_schedule, R"({})"), "schedule_id must be an integer");
  // An edit reports a bad value as "patch is not valid: ", where creation says "schedule is not
  // valid: ".
  EXPECT_TRUE(client()
                  .fail(mcp::tool_edit_schedule, R"({"schedule_id":)" + std::to_string(own) + R"(,"catchup":"x"})")
                  .starts_with("patch is not valid: "));
}

TEST_F(McpScheduleTools, DeleteSchedule) {
  auto f = flow("daily");
  auto coded = code_schedule(f);
  // Deleting a coded schedule would not last, so the tool refuses and names the two ways that do
  // work. The count below confirms that the row was left alone.
  EXPECT_EQ(client().fail(mcp::tool_delete_schedule, R"({"schedule_id":)" + std::to_string(coded) + "}"),
            "schedule " + std::to_string(coded) +
                " is declared in the flow's code and would be recreated at the next restart; use pause_schedule to "
                "stop it, or remove the declaration from the flow");
  EXPECT_EQ(count("schedule", "id = " + std::to_string(coded)), "1");

  auto own = schedule(f, every(60, kT0));
  auto a = client().ok(mcp::tool_delete_schedule, R"({"schedule_id":)" + std::to_string(own) + "}");
  EXPECT_EQ(json::to_string(a), R"({"deleted":true,"schedule_id":)" + std::to_string(own) + "}");
  EXPECT_EQ(count("schedule", "id = " + std::to_string(own)), "0");
  // The scheduler is asked as well as the table, since both must have dropped the schedule.
  EXPECT_FALSE(scheduler->get_row(own).has_value());
  EXPECT_EQ(client().fail(mcp::tool_delete_schedule, R"({"schedule_id":)" + std::to_string(own) + "}"),
            "schedule " + std::to_string(own) + " not found");

  // A deletion the store refuses is reported, and the schedule stays.
  auto kept = schedule(f, every(60, kT0));
  // `RAISE(ABORT)` makes the DELETE statement itself fail, which stands for any refusal by the
  // store.
  sql("CREATE TRIGGER keep BEFORE DELETE ON schedule BEGIN SELECT RAISE(ABORT, 'kept by a trigger'); END");
  std::string failed = client().fail(mcp::tool_delete_schedule, R"({"schedule_id":)" + std::to_string(kept) + "}");
  EXPECT_TRUE(failed.starts_with("internal error: ") && failed.find("kept by a trigger") != std::string::npos)
      << failed;
  EXPECT_EQ(count("schedule", "id = " + std::to_string(kept)), "1");
  // After a failed delete the scheduler must still agree with the table; otherwise a stored
  // schedule would be unknown to it.
  EXPECT_TRUE(scheduler->get_row(kept).has_value());
}

TEST_F(McpScheduleTools, PauseAndResumeOneSchedule) {
  auto f = flow("daily");
  auto id = schedule(f, every(60, kT0));
  std::string args = R"({"schedule_id":)" + std::to_string(id) + "}";
  // The fresh store holds a single schedule, so id 7 is free.
  EXPECT_EQ(client().fail(mcp::tool_pause_schedule, R"({"schedule_id":7})"), "schedule 7 not found");
  EXPECT_EQ(client().fail(mcp::tool_resume_schedule, R"({"schedule_id":7})"), "schedule 7 not found");

  auto r = client().ok(mcp::tool_resume_schedule, args);  // not paused: no failure
  EXPECT_EQ(at(at(r, "schedule"), "active"), json::Value(true));
  auto p = client().ok(mcp::tool_pause_schedule, args);
  EXPECT_EQ(keys(p), "schedule");
  EXPECT_EQ(at(at(p, "schedule"), "active"), json::Value(false));
  EXPECT_EQ(at(at(p, "schedule"), "paused_reason").as_string(), "paused");
  // Reads the stored row, as the answer alone would not prove that the pause was saved.
  EXPECT_EQ(store->get_schedule(id).value()->active, false);
  auto back = client().ok(mcp::tool_resume_schedule, args);
  EXPECT_EQ(at(at(back, "schedule"), "active"), json::Value(true));
}

TEST_F(McpScheduleTools, GlobalPauseAndResume) {
  // Resuming a scheduler that is not paused succeeds and says so under `already`, so a client may
  // repeat the call.
  EXPECT_EQ(json::to_string(client().ok(mcp::tool_resume_scheduler, "{}")),
            R"({"already":"the scheduler was not paused","paused":false})");
  EXPECT_EQ(client().fail(mcp::tool_pause_scheduler, R"({"until":"next friday"})"),
            "until: cannot parse \"next friday\" as ISO 8601");
  // An `until` that cannot be parsed must stop the call before the pause takes effect.
  EXPECT_FALSE(scheduler->is_paused());

  // Blank `until` and `reason` count as not given and come back as null. `suppress_rules` must be
  // a JSON boolean: the string "yes" leaves it false.
  auto a = client().ok(mcp::tool_pause_scheduler, R"({"until":"   ","reason":"  ","suppress_rules":"yes"})");
  EXPECT_EQ(json::to_string(a),
            R"({"paused":true,"reason":null,"since":)" + std::to_string(kT0) + R"(,"suppress_rules":false,"until":null})");
  // A second pause one minute later replaces reason, end and rule suppression, but `since` keeps
  // the time of the first, `kT0`. The end is in microseconds: 1893542400 seconds for 2030-01-02,
  // times a million.
  clock += 60 * kSec;
  auto b = client().ok(mcp::tool_pause_scheduler,
                       R"({"reason":"deploy","until":"2030-01-02T00:00:00Z","suppress_rules":true})");
  EXPECT_EQ(json::to_string(b), R"({"paused":true,"reason":"deploy","since":)" + std::to_string(kT0) +
                                    R"(,"suppress_rules":true,"until":1893542400000000})");
  EXPECT_TRUE(scheduler->is_paused());

  auto r = client().ok(mcp::tool_resume_scheduler, "{}");
  // A real resume answers with other keys than the call above that found nothing paused.
  EXPECT_EQ(keys(r), "held,paused,schedules");
  EXPECT_EQ(at(r, "paused"), json::Value(false));
  EXPECT_FALSE(scheduler->is_paused());
}

TEST_F(McpScheduleTools, BackfillIsADryRunUnlessToldOtherwise) {
  auto f = flow("daily", "{}", kDaySchema);
  // The members without their braces, so that each call below can append its own before closing
  // the object.
  const std::string range = R"("flow":"daily","parameter":"day","start":"2026-01-01","end":"2026-01-05")";
  // Only the JSON value false turns the dry run off. A missing key, the string "false" and the
  // number 0 all keep it on, so a sloppy argument cannot create runs.
  for (const char* dry : {"", R"(,"dry_run":true)", R"(,"dry_run":"false")", R"(,"dry_run":0)"}) {
    auto a = client().ok(mcp::tool_backfill, "{" + range + dry + "}");
    // Both ends of the range count: 1 to 5 January in steps of 86400 seconds gives five runs.
    EXPECT_EQ(json::to_string(a),
              R"({"dry_run":true,"first":"2026-01-01","flow":"daily","interval_seconds":86400.0,"last":"2026-01-05",)"
              R"("note":"nothing was created; call again with dry_run false to create these runs","parameter":"day",)"
              R"("runs":5})")
        << dry;
  }
  EXPECT_EQ(count("run"), "0");
  EXPECT_EQ(count("backfill"), "0");
  // Reversed in steps of two days the range gives 5, 3 and 1 January: three runs, starting from
  // the end date.
  auto rev = client().ok(mcp::tool_backfill, "{" + range + R"(,"reverse":true,"interval":"2d"})");
  EXPECT_EQ(at(rev, "first").as_string(), "2026-01-05");
  EXPECT_EQ(at(rev, "runs").as_int(), 3);

  EXPECT_EQ(client().fail(mcp::tool_backfill, R"({"parameter":"day"})"), "flow is required");
  EXPECT_FALSE(client().fail(mcp::tool_backfill, R"({"flow":"daily","parameter":"day","start":"x","end":"y"})").empty());

  auto real = client().ok(mcp::tool_backfill, "{" + range + R"(,"dry_run":false,"concurrency":2})");
  EXPECT_EQ(keys(real), "backfill,dry_run");
  EXPECT_EQ(at(real, "dry_run"), json::Value(false));
  const std::int64_t bid = at(at(real, "backfill"), "id").as_int();
  // All five runs have rows by the time the call returns, although `concurrency` is 2.
  EXPECT_EQ(count("run", "flow_id = " + std::to_string(f)), "5");
  EXPECT_EQ(at(at(real, "backfill"), "tag").as_string(), "backfill:" + std::to_string(bid));

  // Cancelling waits for nothing; the registration may still be queueing in the background.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until two runs are queued, so that the cancel has something to act on. The deadline uses
  // the real clock, since the fixture's is fixed; when it passes, the test simply goes on.
  while (sup->queued_ids().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto c = client().ok(mcp::tool_cancel_backfill, R"({"backfill_id":)" + std::to_string(bid) + "}");
  EXPECT_EQ(keys(c), "backfill,note");
  EXPECT_EQ(at(c, "note").as_string(), "cancelled; queued runs are cancelled and running ones asked to stop");
  EXPECT_EQ(at(at(c, "backfill"), "id").as_int(), bid);
  EXPECT_EQ(client().fail(mcp::tool_cancel_backfill, R"({"backfill_id":"x"})"), "backfill_id must be an integer");
  EXPECT_FALSE(client().fail(mcp::tool_cancel_backfill, R"({"backfill_id":999})").empty());
}

TEST_F(McpScheduleTools, SetVariableCreatesOrReplaces) {
  auto a = client().ok(mcp::tool_set_variable, R"({"name":"region"})");
  EXPECT_EQ(keys(a), "variable");
  // A variable sent without a value is stored as null and not refused.
  EXPECT_EQ(at(at(a, "variable"), "value"), json::Value(nullptr));
  // The same name again replaces value and tags, which is why the count below stays at one. The
  // tag 2 is dropped because only strings are kept.
  auto b = client().ok(mcp::tool_set_variable, R"({"name":"region","value":{"eu":1},"tags":["x",2]})");
  EXPECT_EQ(json::to_string(at(at(b, "variable"), "value")), R"({"eu":1})");
  EXPECT_EQ(json::to_string(at(at(b, "variable"), "tags")), R"(["x"])");
  EXPECT_EQ(count("variable"), "1");

  auto s = client().ok(mcp::tool_set_variable, R"({"name":"api.key","value":"hunter2","secret":true})");
  // The answer shows a mask for a secret, and the count below checks that the plain text is not in
  // the stored value either.
  EXPECT_EQ(at(at(s, "variable"), "value").as_string(), "********");
  EXPECT_EQ(count("variable", "value LIKE '%hunter2%'"), "0");

  EXPECT_EQ(client().fail(mcp::tool_set_variable, R"({"value":1})"), "name is required");
  // "Bad Name" breaks the rule twice, with its capitals and its space, whereas "api.key" above was
  // accepted.
  EXPECT_EQ(client().fail(mcp::tool_set_variable, R"({"name":"Bad Name"})"),
            "variable names use lowercase letters, digits, '_', '-', '/', and '.'");
}

}  // namespace
