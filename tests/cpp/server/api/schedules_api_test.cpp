// The schedule endpoints against a real started server: creation with its defaults and refusals,
// the list with its live fields, changes that switch kinds, deletion (also when the store refuses
// it), pauses of one schedule and of a flow (a timed pause survives a flow pause), firing a
// continuous schedule now, skips and their removal (also when the runs cannot be marked), the
// preview and the upcoming list in a zone that changes to summer time.
#include "schedules_fixture.hpp"

#include <limits>

namespace schedules_test {
namespace {

using Obj = json::Object;

// Daily at 03:00 UTC, with no settings beyond the cron itself, so whatever else a row created from
// it holds is a default.
const std::string kDaily = R"({"kind":"cron","cron":"0 3 * * *","timezone":"UTC"})";

// Declared ahead of its definition with the default for tail given here; C++ lets a default
// argument be given once in a scope, so the definition below must not repeat it.
std::string path_schedule(std::int64_t id, const std::string& tail = "");
// The default tail makes path_flow(7) "/api/flows/7/schedules", which serves both creation (POST)
// and the list (GET). The slash is added even before an empty tail, unlike in path_schedule.
std::string path_flow(std::int64_t id, const std::string& tail = "schedules") {
  return "/api/flows/" + std::to_string(id) + "/" + tail;
}
// Drops updated_at so that two answers about the same row can be compared as text. A body that is
// not a JSON object comes back unchanged, so a failed comparison shows the raw answer. Pass both
// sides through this function, since it also serializes the JSON again.
std::string without_update_time(const std::string& body) {
  auto v = json::parse(body);
  if (!v || !v->is_object()) return body;
  auto o = v->as_object();
  o.erase("updated_at");
  return json::to_string(json::Value(std::move(o)));
}
// An empty tail adds no slash: id 5 gives "/api/schedules/5", and with "pause" it gives
// "/api/schedules/5/pause".
std::string path_schedule(std::int64_t id, const std::string& tail) {
  return "/api/schedules/" + std::to_string(id) + (tail.empty() ? "" : "/" + tail);
}

// Works on one flow throughout: a plain creation first, then bodies that must be refused without
// changing the number of stored schedules, then unusual bodies that must be accepted. The later
// list and upcoming calls depend on the extreme schedules stored before them.
TEST_F(SchedulesApi, CreationStoresDefaultsAndRefusesBadBodiesBeforeWriting) {
  const auto f = flow("daily");
  start();

  auto r = call("POST", path_flow(f), kDaily);
  ASSERT_EQ(r.status, 201) << r.body;
  const auto id = parse(r.body).as_object().at("id").as_int();
  auto row = stored(id);
  // These values are read from the store and not from the answer, so they show what was written
  // for a body that named none of them.
  EXPECT_EQ(row.catchup, sc::CatchupPolicy::Skip);
  EXPECT_EQ(row.catchup_max, 100);
  EXPECT_FALSE(row.catchup_window);
  EXPECT_EQ(row.jitter, 0);
  EXPECT_FALSE(row.start_deadline);
  EXPECT_TRUE(row.active);
  EXPECT_TRUE(row.persist);
  EXPECT_EQ(row.source, "ui");
  // The answer is the stored row with the scheduler's next fire: the first run's time.
  auto loaded = scheduler().get_row(id);
  ASSERT_TRUE(loaded && loaded->next_fire);
  // Changes just this local copy, so that its JSON can be compared with the answer character by
  // character. A different field order or number format would fail as well.
  row.next_fire = loaded->next_fire;
  EXPECT_EQ(r.body, sc::to_json(row));
  auto runs = runs_of(id);
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front().time, *loaded->next_fire);
  EXPECT_EQ(published("schedule.updated", std::to_string(id), 0).size(), 1u);

  // One refused body with its expected answer. Set prefix where the end of the message comes from
  // the JSON parser's own detail; the other cases compare the whole body.
  struct Case {
    std::string body;
    int status;
    std::string answer;  // exact body, or a prefix when `prefix`
    bool prefix = false;
  };
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  // Takes the expected text from the validator itself, so the case below checks that the endpoint
  // passes the message on and does not pin its wording. This relies on "nope" being an invalid
  // cron.
  auto bad_cron = sc::Schedule{sc::Cron{"nope", std::string("UTC"), true}}.validate().error().message();
  // Where two settings are bad, the answer names one: catchup_window comes before jitter, and
  // jitter before start_deadline. The jitter bound is strict, so 60 against an interval of 60 is
  // refused while 59 is accepted further down. A body that parses but has the wrong shape answers
  // 422, and text that is not JSON answers 400.
  const std::vector<Case> cases = {
      {R"({"kind":"interval","interval":60,"jitter":60})", 422,
       error_body("jitter (60 s) must be shorter than the interval (60 s)")},
      {R"({"kind":"interval","interval":1.5,"jitter":2})", 422,
       error_body("jitter (2 s) must be shorter than the interval (1.5 s)")},
      {R"({"kind":"interval","interval":100,"jitter":9223372036854775807})", 422,
       error_body("jitter (9223372036854775807 s) must be shorter than the interval (100 s)")},
      {R"({"kind":"cron","cron":"* * * * *","catchup_window":-1,"jitter":-1})", 422,
       error_body("catchup_window must be zero or more")},
      {R"({"kind":"cron","cron":"* * * * *","jitter":-1,"start_deadline":-1})", 422,
       error_body("jitter must be zero or more")},
      {R"({"kind":"cron","cron":"* * * * *","start_deadline":-1})", 422, error_body("start_deadline must be zero or more")},
      {R"({"kind":"continuous","delay":5,"catchup":"all"})", 422,
       error_body("a continuous schedule has no fires to catch up; leave catchup, catchup_max and catchup_window unset")},
      {R"({"kind":"continuous","delay":5,"catchup_max":0})", 422,
       error_body("a continuous schedule has no fires to catch up; leave catchup, catchup_max and catchup_window unset")},
      {R"({"kind":"continuous","delay":5,"catchup_window":1})", 422,
       error_body("a continuous schedule has no fires to catch up; leave catchup, catchup_max and catchup_window unset")},
      {R"({"kind":"cron","cron":"nope","timezone":"UTC"})", 422, error_body(bad_cron)},
      {R"({"kind":"continuous","delay":-1})", 422, error_body("a continuous schedule's delay must be zero or more")},
      {R"({"kind":"cron","cron":"* * * * *","catchup":"all","catchup":"all"})", 422, shape, true},
      {R"({"kind":"cron","cron":"* * * * *","catchup":"Skip"})", 422, shape, true},
      {R"({"kind":"cron","cron":"* * * * *","jitter":1.5})", 422, shape, true},
      {R"({"kind":"continuous","delay":1,"jitter":1e300})", 422, shape, true},
      {R"(["cron"])", 422, shape, true},
      {R"({"cron":"* * * * *"})", 422, shape, true},
      {R"({"kind":"cron")", 400, "Failed to parse the request body as JSON: ", true},
  };
  // Counted after the first creation, so the baseline already includes that schedule.
  const auto before = store->list_schedules(f)->size();
  for (const auto& c : cases) {
    auto a = call("POST", path_flow(f), c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (c.prefix)
      EXPECT_TRUE(a.body.starts_with(c.answer)) << c.body << " -> " << a.body;
    else
      EXPECT_EQ(a.body, c.answer) << c.body;
  }
  EXPECT_EQ(store->list_schedules(f)->size(), before);  // nothing refused was written
  // The table compared just the start of this answer; here the part that names the repeated field
  // is checked.
  auto dup = call("POST", path_flow(f), R"({"kind":"cron","cron":"* * * * *","catchup":"all","catchup":"all"})");
  EXPECT_NE(dup.body.find("duplicate field `catchup`"), std::string::npos) << dup.body;
  auto arr = call("POST", path_flow(f), R"(["cron"])");
  EXPECT_NE(arr.body.find("struct ScheduleBody"), std::string::npos) << arr.body;

  // The flow is looked up first; the body is read before that.
  EXPECT_EQ(call("POST", path_flow(999), "{\"kind\":\"cron\",\"cron\":\"nope\"}").body, error_body("flow not found"));
  EXPECT_EQ(call("POST", path_flow(999), "{").status, 400);
  // The same body was accepted above, so the content type alone causes this refusal.
  auto plain = call("POST", path_flow(f), kDaily, "text/plain");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
  auto url = call("POST", "/api/flows/abc/schedules", kDaily);
  EXPECT_EQ(url.status, 400);
  EXPECT_TRUE(url.body.starts_with("Invalid URL: ")) << url.body;

  // Accepted shapes: null is absent, an unknown key is ignored, zero windows are none, an
  // interval without an anchor counts from its creation, a continuous schedule may jitter.
  const auto t0 = now();
  // An accepted body and a check that runs on the stored row, not on the answer.
  struct Ok {
    std::string body;
    std::function<void(const sc::ScheduleRow&)> check;
  };
  const std::vector<Ok> oks = {
      {R"({"kind":"cron","cron":"0 3 * * *","catchup":null,"jitter":null,"extra":[1]})",
       [](const sc::ScheduleRow& s) { EXPECT_EQ(s.jitter, 0); }},
      {R"({"kind":"cron","cron":"0 3 * * *","catchup_window":0,"start_deadline":0,"catchup_max":-5})",
       [](const sc::ScheduleRow& s) {
         // A zero window or deadline is stored as no value at all, whereas a negative catchup_max
         // is neither refused nor changed.
         EXPECT_FALSE(s.catchup_window);
         EXPECT_FALSE(s.start_deadline);
         EXPECT_EQ(s.catchup_max, -5);
       }},
      {R"({"kind":"interval","interval":60,"jitter":59})",
       [&](const sc::ScheduleRow& s) {
         // t0 was read before the creation and now() is read after it, so an anchor filled in by
         // the creation must lie between the two.
         auto anchor = std::get<sc::Interval>(s.schedule.kind).anchor;
         ASSERT_TRUE(anchor);
         EXPECT_GE(*anchor, t0);
         EXPECT_LE(*anchor, now());
       }},
      {R"({"kind":"interval","interval":60,"anchor":5,"jitter":0})",
       [](const sc::ScheduleRow& s) { EXPECT_EQ(std::get<sc::Interval>(s.schedule.kind).anchor, 5); }},
      // Huge settings saturate where they reach time: nothing overflows.
      {R"({"kind":"interval","interval":1e22,"jitter":9223372036854775807,"start_deadline":9223372036854775807,"catchup_window":9223372036854775807})",
       [](const sc::ScheduleRow& s) { EXPECT_EQ(s.jitter, std::numeric_limits<std::int64_t>::max()); }},
      {R"({"kind":"continuous","delay":1e300,"jitter":9223372036854775807})",
       [](const sc::ScheduleRow& s) { EXPECT_EQ(s.jitter, std::numeric_limits<std::int64_t>::max()); }},
      {R"({"kind":"continuous","delay":3600,"catchup":"skip","catchup_window":0,"jitter":7,"active":false})",
       [](const sc::ScheduleRow& s) {
         // A continuous schedule accepts "skip" and a zero catchup_window, although the refusals
         // above show that "all", a window of 1 and a catchup_max of 0 are too much for it.
         EXPECT_EQ(s.jitter, 7);
         EXPECT_FALSE(s.active);
       }},
  };
  for (const auto& o : oks) {
    auto id2 = create(f, o.body);
    // A zero id means there is no schedule to read, so its check is left out and the loop goes on
    // to the next body.
    if (id2) o.check(stored(id2));
  }
  // Anchors at the ends of the range are accepted or refused, never overflowed; every answer
  // over the stored schedules still comes.
  for (const std::string anchor : {"-9223372036854775808", "9223372036854775807"}) {
    // The anchor goes into the body as text, so the ends of the int64 range reach the server
    // without any C++ arithmetic here. Either status will do, because the point is that the server
    // answers at all.
    auto a = call("POST", path_flow(f), R"({"kind":"interval","interval":1e-6,"anchor":)" + anchor + "}");
    EXPECT_TRUE(a.status == 201 || a.status == 422) << anchor << " -> " << a.status << " " << a.body;
  }
  EXPECT_EQ(call("GET", path_flow(f)).status, 200);
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit number, and is accepted; one
  // more no longer fits and answers 400.
  EXPECT_EQ(call("GET", path_flow(f, "upcoming?projected=18446744073709551615")).status, 200);
  EXPECT_EQ(call("GET", path_flow(f, "upcoming?projected=18446744073709551616")).status, 400);
  // An interval of 1e22 seconds is longer than the whole int64 range (about 9.2e18), so no later
  // fire fits into a time value. That is why the skip request below finds 0 fires, even though it
  // asks for 2^64 - 1.
  const auto huge = create(f, R"({"kind":"interval","interval":1e22})");
  EXPECT_EQ(call("POST", path_schedule(huge, "skips"), R"({"next":18446744073709551615})").body,
            error_body("only 0 of the next 100 fires can still be skipped"));
  EXPECT_EQ(call("DELETE", path_schedule(huge, "skips/-9223372036854775808")).status, 422);
}

// The three schedules are created in the order cron, paused loop, running loop, and the checks on
// list[0] to list[2] depend on that order.
TEST_F(SchedulesApi, ListDecoratesRowsInIdOrderAndCountsFutureSkips) {
  const auto f = flow("mixed");
  start();
  const auto cron_id = create(f, kDaily);
  const auto paused = create(f, R"({"kind":"continuous","delay":3600,"active":false})");
  const auto loop = create(f, R"({"kind":"continuous","delay":3600})");
  // One skip ahead and one behind: only the one ahead counts.
  ASSERT_TRUE(tolvane_store::add_skips(*store, cron_id, {now() + 3600 * kSec, now() - kSec}, "api"));

  // The run reaches the supervisor's queue some time after the creation has answered, so the list
  // must not be read before this holds; otherwise the "in_line" check below could fail by chance.
  // The test for an empty result guards first[0].
  ASSERT_TRUE(wait_for([&] {
    auto first = runs_of(loop);
    return !first.empty() && state()->supervisor->run_queued(first[0].id);
  })) << "the loop's first run joins the queue";
  auto r = call("GET", path_flow(f));
  ASSERT_EQ(r.status, 200);
  auto list = parse(r.body).as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].as_object().at("id").as_int(), cron_id);
  EXPECT_EQ(list[1].as_object().at("id").as_int(), paused);
  EXPECT_EQ(list[2].as_object().at("id").as_int(), loop);
  EXPECT_EQ(list[0].as_object().at("skipped").as_int(), 1);
  EXPECT_TRUE(list[0].as_object().at("loop_state").is_null());
  // Compared with the scheduler's row and not the stored one, because the live next fire is what
  // the list must show.
  EXPECT_EQ(list[0].as_object().at("next_fire").as_int(), *scheduler().get_row(cron_id)->next_fire);
  EXPECT_EQ(list[1].as_object().at("loop_state").as_string(), "paused");
  // The loop's first run is due at once and waits in the queue (no engine takes it).
  EXPECT_EQ(list[2].as_object().at("loop_state").as_string(), "in_line");

  // An unknown flow gives an empty list here, whereas creating a schedule for one answers "flow
  // not found".
  EXPECT_EQ(call("GET", path_flow(4242)).body, "[]");
  auto bad = call("GET", "/api/flows/abc/schedules");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Invalid URL: "));
}

// First checks what each patch makes of a freshly created schedule, then applies a series of
// patches to one schedule, where each accepted patch changes the starting point of the next.
TEST_F(SchedulesApi, ChangesFollowTheKindSwitchingRules) {
  const auto f = flow("patched");
  start();
  // In this raw string \n stays a backslash and an n, which JSON reads as a line break. A real
  // line break inside a JSON string would be invalid.
  const std::string rr = R"(DTSTART:20300101T000000Z\nRRULE:FREQ=DAILY)";
  struct Case {
    std::string stored, patch;
    std::function<void(const sc::Schedule&)> check;
  };
  const auto t0 = now();
  // A field that defines another kind switches to that kind, even beside a field of the stored
  // one: a continuous schedule given delay 20 and interval 30 becomes an interval, while an
  // interval given the same two becomes continuous. Fields that do not belong to the resulting
  // kind are ignored, such as the anchor sent with a delay. The last case shows that a stored
  // catchup of "all" does not block the switch to continuous.
  const std::vector<Case> cases = {
      {R"({"kind":"cron","cron":"0 3 * * *","timezone":"UTC","day_or":false})", R"({"timezone":"Europe/Berlin"})",
       [](const sc::Schedule& s) {
         // A timezone alone keeps the rest of the cron, so day_or stays false. In the next case
         // the cron text itself is given, and then the timezone stays but day_or goes back to
         // true.
         EXPECT_EQ(s, (sc::Schedule{sc::Cron{"0 3 * * *", std::string("Europe/Berlin"), false}}));
       }},
      {R"({"kind":"cron","cron":"0 3 * * *","timezone":"UTC","day_or":false})", R"({"cron":"0 4 * * *"})",
       [](const sc::Schedule& s) { EXPECT_EQ(s, (sc::Schedule{sc::Cron{"0 4 * * *", std::string("UTC"), true}})); }},
      {R"({"kind":"interval","interval":60,"anchor":0,"timezone":"UTC"})", R"({"cron":"0 4 * * *"})",
       [](const sc::Schedule& s) { EXPECT_EQ(s, (sc::Schedule{sc::Cron{"0 4 * * *", std::nullopt, true}})); }},
      {R"({"kind":"rrule","rrule":")" + rr + R"(","timezone":"UTC"})", R"({"rrule":")" + rr + R"("})",
       [](const sc::Schedule& s) { EXPECT_FALSE(std::get<sc::RRule>(s.kind).timezone); }},
      {R"({"kind":"continuous","delay":10})", R"({"delay":20,"anchor":3})",
       [](const sc::Schedule& s) { EXPECT_EQ(s, (sc::Schedule{sc::Continuous{20}})); }},
      {R"({"kind":"continuous","delay":10})", R"({"delay":20,"interval":30})",
       [&](const sc::Schedule& s) {
         // The switch from continuous supplies an anchor, which cannot be earlier than t0. An
         // interval that stays an interval keeps its stored anchor, as the case with anchor 7
         // shows.
         const auto& iv = std::get<sc::Interval>(s.kind);
         EXPECT_EQ(iv.interval, 30);
         EXPECT_GE(*iv.anchor, t0);
       }},
      {R"({"kind":"interval","interval":60,"anchor":0})", R"({"delay":20,"interval":30})",
       [](const sc::Schedule& s) { EXPECT_EQ(s, (sc::Schedule{sc::Continuous{20}})); }},
      {R"({"kind":"cron","cron":"0 3 * * *"})", R"({"interval":90})",
       [&](const sc::Schedule& s) { EXPECT_GE(*std::get<sc::Interval>(s.kind).anchor, t0); }},
      {R"({"kind":"interval","interval":60,"anchor":7})", R"({"interval":90,"day_or":false})",
       [](const sc::Schedule& s) { EXPECT_EQ(std::get<sc::Interval>(s.kind).anchor, 7); }},
      {R"({"kind":"cron","cron":"0 3 * * *","catchup":"all"})", R"({"delay":30})",
       [](const sc::Schedule& s) { EXPECT_EQ(s, (sc::Schedule{sc::Continuous{30}})); }},
  };
  for (const auto& c : cases) {
    // Each case gets a schedule of its own, so no patch sees the result of another.
    const auto id = create(f, c.stored);
    auto r = call("PATCH", path_schedule(id), c.patch);
    ASSERT_EQ(r.status, 200) << c.stored << " + " << c.patch << " -> " << r.body;
    const auto row = stored(id);
    c.check(row.schedule);
    // Compares the answer with the stored row up to next_fire. That field comes live from the
    // scheduler, as in the creation test, so the text from there on may differ.
    EXPECT_EQ(r.body.substr(0, r.body.find("\"next_fire\"")),
              sc::to_json(row).substr(0, sc::to_json(row).find("\"next_fire\"")));
  }

  // Settings: 0 clears a window or deadline, absent keeps it, `active` and `kind` are ignored.
  const auto id = create(f, R"({"kind":"interval","interval":300,"catchup_window":60,"start_deadline":9,"jitter":120})");
  ASSERT_EQ(call("PATCH", path_schedule(id), R"({"catchup_window":0,"kind":"rrule","active":false,"other":1})").status,
            200);
  auto row = stored(id);
  EXPECT_FALSE(row.catchup_window);
  EXPECT_EQ(row.start_deadline, 9);
  EXPECT_TRUE(row.active);
  // A patch may also be an array whose values are taken by position. The seven nulls count as
  // absent and the eighth value sets catchup.
  EXPECT_EQ(call("PATCH", path_schedule(id), "[null,null,null,null,null,null,null,\"all\"]").status, 200);
  EXPECT_EQ(stored(id).catchup, sc::CatchupPolicy::All);
  const auto runs_before = runs_of(id);
  // Remembers the stream position just before the change, so that the events of earlier calls are
  // not counted.
  const auto seq = state()->stream.latest();
  ASSERT_EQ(call("PATCH", path_schedule(id), "{}").status, 200);  // rewrites, rebuilds, publishes
  EXPECT_EQ(published("schedule.updated", std::to_string(id), seq).size(), 1u);
  // The waiting runs were replaced: each old one was announced deleted.
  bool announced = false;
  // The old run may have several events after seq; one that carries the deleted key is enough.
  for (const auto& d : published("run.updated", std::to_string(runs_before.front().id), seq))
    announced = announced || d.find("deleted");
  EXPECT_TRUE(announced);
  EXPECT_EQ(runs_of(id).size(), runs_before.size());

  // An empty body means that the status alone is checked.
  struct Refusal {
    std::string patch;
    int status;
    std::string body;
  };
  // The order matters, as all of these patch the same schedule. It starts with a stored jitter of
  // 120, so an interval of 60 alone is refused: the check covers the patch merged with what is
  // stored. The second patch lowers the jitter to 59, is accepted, and is what the later ones
  // build on.
  const std::vector<Refusal> refusals = {
      {R"({"interval":60})", 422, error_body("jitter (120 s) must be shorter than the interval (60 s)")},
      {R"({"interval":60,"jitter":59})", 200, ""},
      {R"({"jitter":-1})", 422, error_body("jitter must be zero or more")},
      {R"({"catchup_window":-1,"jitter":-1})", 422, error_body("catchup_window must be zero or more")},
      {R"({"delay":5,"catchup_window":3})", 422,
       error_body("a continuous schedule has no fires to catch up; leave catchup, catchup_max and catchup_window unset")},
      {R"({"interval":0})", 422, error_body(sc::ScheduleError::interval_not_positive().message())},
  };
  for (const auto& c : refusals) {
    auto r = call("PATCH", path_schedule(id), c.patch);
    EXPECT_EQ(r.status, c.status) << c.patch;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.patch;
    }
  }
  // This test creates far fewer than 100 schedules, so no schedule has this id.
  EXPECT_EQ(call("PATCH", path_schedule(id + 100), "{}").body, error_body("schedule not found"));
  auto dup = call("PATCH", path_schedule(id), R"({"jitter":1,"jitter":2})");
  EXPECT_EQ(dup.status, 422);
  EXPECT_NE(dup.body.find("duplicate field `jitter`"), std::string::npos) << dup.body;
  EXPECT_NE(call("PATCH", path_schedule(id), "\"x\"").body.find("struct SchedulePatchBody"), std::string::npos);
  // A stored jitter of 30 on a cron schedule switched to an interval of 10 is refused.
  const auto cj = create(f, R"({"kind":"cron","cron":"0 3 * * *","jitter":30})");
  EXPECT_EQ(call("PATCH", path_schedule(cj), R"({"interval":10})").body,
            error_body("jitter (30 s) must be shorter than the interval (10 s)"));
}

// A recurrence set with more rule lines than any real one needs is refused by creation, change and
// preview alike, before anything is counted or stored; one at the limit is accepted.
TEST_F(SchedulesApi, RecurrenceSetsWithTooManyRulesAreRefused) {
  const auto f = flow("rules");
  start();
  // `rules` lines, RRULE and EXRULE in turn, each with a COUNT; as JSON string text.
  auto rrule = [](std::size_t rules) {
    std::string text = "DTSTART:20300101T090000Z";
    // Even positions give an RRULE and odd ones an EXRULE: three rules become RRULE with COUNT=1,
    // EXRULE with COUNT=2 and RRULE with COUNT=3. The excluded date is 30 February, which does not
    // exist.
    for (std::size_t i = 0; i < rules; ++i)
      text += (i % 2 ? "\\nEXRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30;COUNT=" : "\\nRRULE:FREQ=DAILY;COUNT=") +
              std::to_string(i + 1);
    return text;
  };
  auto body = [&](std::size_t rules, const std::string& extra = "") {
    // The extra text goes in just before the closing brace, so it must begin with its own comma.
    return R"({"kind":"rrule","rrule":")" + rrule(rules) + R"(","timezone":"UTC")" + extra + "}";
  };
  // The limit is read from the code but the message below spells out 100, so a change of the
  // constant needs a change of that text too.
  const std::size_t limit = tolvane_core::schedule::RecurrenceSet::kMaxRuleLines;
  const std::string refusal =
      error_body("invalid rrule: RRule validation error: a recurrence set holds at most 100 RRULE and EXRULE lines");
  const auto id = create(f, kDaily);
  const auto before = store->list_schedules(f)->size();
  // Tries the first count over the limit and one far beyond it. Creation, change and preview must
  // give the same answer for both.
  for (std::size_t n : {limit + 1, std::size_t{1000}}) {
    auto created = call("POST", path_flow(f), body(n));
    EXPECT_EQ(created.status, 422) << n;
    EXPECT_EQ(created.body, refusal);
    auto changed = call("PATCH", path_schedule(id), R"({"rrule":")" + rrule(n) + R"("})");
    EXPECT_EQ(changed.status, 422) << n;
    EXPECT_EQ(changed.body, refusal);
    auto previewed = call("POST", "/api/schedules/preview", body(n, R"(,"count":5)"));
    EXPECT_EQ(previewed.status, 422) << n;
    EXPECT_EQ(previewed.body, refusal);
  }
  EXPECT_EQ(store->list_schedules(f)->size(), before);
  // The refused changes were aimed at this schedule, which must still hold its original cron.
  EXPECT_EQ(stored(id).schedule, (sc::Schedule{sc::Cron{"0 3 * * *", std::string("UTC"), true}}));
  // At the limit: the daily rules' fires less the exclusions (which never match).
  auto at_limit = call("POST", "/api/schedules/preview", body(limit, R"(,"count":5)"));
  ASSERT_EQ(at_limit.status, 200) << at_limit.body;
  // With 100 lines the RRULEs carry the counts 1, 3, 5 up to 99 from the same start, so together
  // they cover 99 days, more than the five fires asked for.
  EXPECT_EQ(parse(at_limit.body).as_object().at("next").as_array().size(), 5u);
  EXPECT_EQ(call("POST", path_flow(f), body(limit)).status, 201);
}

// Attempts the deletion twice on one schedule, first while a trigger blocks it and then without
// the trigger, so the second attempt also shows that the failed one left the schedule deletable.
TEST_F(SchedulesApi, DeletionRemovesWaitingRunsAndAStoreFailureKeepsTheScheduleFiring) {
  const auto f = flow("gone");
  start();
  const auto id = create(f, R"({"kind":"cron","cron":"*/5 * * * *","timezone":"UTC"})");
  const auto first = runs_of(id);
  // Needs several runs: one is started below, and the others must still be waiting for the
  // deletion to remove.
  ASSERT_GE(first.size(), 3u);
  // The earliest run has started; it stays with its schedule id.
  auto started = state()->transition_run(first[0].id, State::make(StateType::Running), true);
  ASSERT_TRUE(started);

  // The store refuses the deletion: 500, and the schedule stays stored, loaded and firing.
  sql("CREATE TRIGGER no_delete BEFORE DELETE ON schedule BEGIN SELECT RAISE(ABORT, 'deletes refused'); END");
  auto seq = state()->stream.latest();
  auto refused = call("DELETE", path_schedule(id));
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("deletes refused"), std::string::npos) << refused.body;
  // Must be an ASSERT, because the next line dereferences the row.
  ASSERT_TRUE(scheduler().get_row(id));
  EXPECT_TRUE(scheduler().get_row(id)->next_fire);
  EXPECT_GE(runs_of(id).size(), 3u);
  // Updates may be published during the refused deletion, but none may carry the deleted key,
  // which would tell listeners that the schedule is gone.
  for (const auto& d : published("schedule.updated", std::to_string(id), seq))
    EXPECT_FALSE(d.find("deleted")) << json::to_string(d);
  sql("DROP TRIGGER no_delete");

  seq = state()->stream.latest();
  // Reads the runs again instead of reusing first, so that the ids are the ones present after the
  // refused deletion.
  auto waiting = runs_of(id);
  auto r = call("DELETE", path_schedule(id));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(scheduler().get_row(id));
  auto left = runs_of(id);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, first[0].id);
  // Each removed run must be announced exactly once. The started run is left out because it stays.
  for (const auto& run : waiting)
    if (run.id != first[0].id) {
      EXPECT_EQ(published("run.updated", std::to_string(run.id), seq).size(), 1u) << run.id;
    }
  auto gone = published("schedule.updated", std::to_string(id), seq);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(json::to_string(gone[0]), R"({"deleted":true,"id":)" + std::to_string(id) + "}");

  // A second delete finds nothing, and announces nothing.
  seq = state()->stream.latest();
  auto again = call("DELETE", path_schedule(id));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, error_body("schedule not found"));
  EXPECT_TRUE(published("schedule.updated", std::to_string(id), seq).empty());
  EXPECT_EQ(call("DELETE", "/api/schedules/abc").status, 400);
}

// Two schedules of one flow go through single pauses, flow pauses and refused writes. The event
// counts are totals for the whole test, so an added pause or resume changes the numbers expected
// after it.
TEST_F(SchedulesApi, PausesOfOneScheduleAndOfAFlowAndTheirStoreFailures) {
  const auto f = flow("held");
  start();
  const auto a = create(f, kDaily);
  const auto b = create(f, R"({"kind":"cron","cron":"0 4 * * *","timezone":"UTC"})");
  ASSERT_FALSE(runs_of(a).empty());

  auto p = call("POST", path_schedule(a, "pause"), R"({"ignored":true})");
  ASSERT_EQ(p.status, 200) << p.body;
  auto o = parse(p.body).as_object();
  EXPECT_FALSE(o.at("active").as_bool());
  EXPECT_EQ(o.at("paused_reason").as_string(), "paused");
  EXPECT_TRUE(o.at("paused_until").is_null());
  EXPECT_TRUE(runs_of(a).empty());
  // Pausing again answers the same row (but for its update time) and records a second event.
  auto again = call("POST", path_schedule(a, "pause"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(without_update_time(again.body), without_update_time(p.body));
  EXPECT_EQ(count_events("schedule.paused"), 2u);

  auto res = call("POST", path_schedule(a, "resume"));
  ASSERT_EQ(res.status, 200);
  o = parse(res.body).as_object();
  EXPECT_TRUE(o.at("active").as_bool());
  EXPECT_TRUE(o.at("paused_reason").is_null());
  EXPECT_FALSE(runs_of(a).empty());
  EXPECT_EQ(call("POST", path_schedule(b, "resume")).status, 200);  // resuming an active one runs again
  EXPECT_EQ(count_events("schedule.resumed"), 2u);
  EXPECT_EQ(call("POST", path_schedule(999, "pause")).body, error_body("schedule not found"));
  EXPECT_EQ(call("POST", path_schedule(999, "resume")).body, error_body("schedule not found"));

  // A timed pause of the schedule's own (a disable window) keeps its end through a flow pause.
  const auto until = now() + 3600 * kSec;
  // Called on the scheduler directly, to give the pause its own reason and an end; the endpoint's
  // pause above set the reason "paused" and no end.
  ASSERT_TRUE(sched::pause(state(), b, std::string("disabled"), until));
  // The count is 1 because b is already paused and is passed over. The flow resume below counts 2,
  // since it also ends b's timed pause.
  EXPECT_EQ(call("POST", path_flow(f, "pause")).body, R"({"paused":1})");
  EXPECT_EQ(stored(b).paused_reason, "disabled");
  EXPECT_EQ(stored(b).paused_until, until);
  EXPECT_EQ(stored(a).paused_reason, "paused");
  EXPECT_EQ(call("POST", path_flow(f, "resume")).body, R"({"resumed":2})");
  EXPECT_TRUE(stored(a).active && stored(b).active && !stored(b).paused_until);
  EXPECT_FALSE(runs_of(b).empty());
  // An unknown flow counts as zero schedules paused, not as an error, whereas an unknown schedule
  // answers "schedule not found".
  EXPECT_EQ(call("POST", path_flow(777, "pause")).body, R"({"paused":0})");
  // A pause of the one schedule replaces a timed pause by its own, without an end.
  ASSERT_TRUE(sched::pause(state(), b, std::string("rule"), until));
  auto own = parse(call("POST", path_schedule(b, "pause")).body).as_object();
  EXPECT_EQ(own.at("paused_reason").as_string(), "paused");
  EXPECT_TRUE(own.at("paused_until").is_null());
  ASSERT_EQ(call("POST", path_schedule(b, "resume")).status, 200);

  // A pause the store cannot write is reported and changes nothing.
  const auto runs = runs_of(a);
  const auto paused_events = count_events("schedule.paused");
  // UPDATE OF active fires for any update that sets this column, whatever the value, so the resume
  // below fails as well. Updates that leave the column alone still go through.
  sql("CREATE TRIGGER no_pause BEFORE UPDATE OF active ON schedule BEGIN SELECT RAISE(ABORT, 'pauses refused'); END");
  auto refused = call("POST", path_schedule(a, "pause"));
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("schedule not paused: "), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("pauses refused"), std::string::npos) << refused.body;
  auto flow_refused = call("POST", path_flow(f, "pause"));
  EXPECT_EQ(flow_refused.status, 500);
  // Both schedules are active again at this point, hence 0 of 2.
  EXPECT_TRUE(parse(flow_refused.body).as_object().at("error").as_string().starts_with("paused 0 of 2 schedules; schedule "))
      << flow_refused.body;
  EXPECT_EQ(call("POST", path_schedule(a, "resume")).status, 500);
  sql("DROP TRIGGER no_pause");
  EXPECT_TRUE(stored(a).active);
  EXPECT_EQ(runs_of(a).size(), runs.size());
  // The same first id shows that the runs were kept, not dropped and made again.
  EXPECT_EQ(runs_of(a).front().id, runs.front().id);
  EXPECT_EQ(count_events("schedule.paused"), paused_events);
}

// However small its interval, a schedule holds no more unstarted runs than it may make ahead (100):
// its runs wait in line, and each run that ends lets it make one more. Its pause stops it at once:
// its unstarted runs go with the answer, and no run is made after it.
TEST_F(SchedulesApi, ATinyIntervalHoldsItsRunsMadeAheadAndItsPauseStopsIt) {
  const auto f = flow("tiny");
  start();
  for (const char* interval : {"1e-9", "1e-6", "0.01"}) {
    SCOPED_TRACE(interval);
    const auto id = create(f, std::string(R"({"kind":"interval","interval":)") + interval + "}");
    // The tail shared by the queries below. It starts with a space to follow a SELECT list and
    // ends inside the WHERE clause, so that conditions can be added with AND.
    const std::string of_schedule = " FROM run WHERE schedule_id = " + std::to_string(id);
    std::size_t most = 0;
    auto unstarted = [&] {
      const auto n = std::stoul(rows("SELECT COUNT(*)" + of_schedule + " AND state_type = 'Scheduled'")[0][0]);
      // Every reading updates the maximum, including those made while waiting, so a count that
      // rises above 100 for a moment is caught if a poll sees it.
      most = std::max<std::size_t>(most, n);
      return n;
    };
    // Each round waits for the full 100, then completes the run with the lowest id. That leaves
    // 99, and the next wait succeeds once the schedule has made one more.
    for (int ended = 0; ended < 2; ++ended) {
      ASSERT_TRUE(wait_for([&] { return unstarted() == 100; })) << "waited for 100 unstarted runs: " << unstarted();
      const auto first = std::stoll(rows("SELECT MIN(id)" + of_schedule + " AND state_type = 'Scheduled'")[0][0]);
      ASSERT_TRUE(state()->transition_run(first, State::make(StateType::Completed), true));
    }
    ASSERT_TRUE(wait_for([&] { return unstarted() == 100; })) << "waited for 100 unstarted runs: " << unstarted();
    EXPECT_LE(most, 100u);

    auto p = call("POST", path_schedule(id, "pause"));
    ASSERT_EQ(p.status, 200) << p.body;
    EXPECT_FALSE(parse(p.body).as_object().at("active").as_bool());
    // Read after the pause has answered, so a run with a higher id was made after it. MAX over no
    // rows is NULL, and COALESCE turns that into 0 so that the comparison below still has a
    // number.
    const auto last = rows("SELECT COALESCE(MAX(id), 0)" + of_schedule)[0][0];
    EXPECT_EQ(unstarted(), 0u);
    // Looked at for a while (30 times, 10 ms apart): nothing new comes.
    for (int i = 0; i < 30; ++i) {
      // The 30 waits last at least 0.3 seconds, which is time for about 30 fires even at the
      // longest interval of 0.01 seconds.
      std::this_thread::sleep_for(10ms);
      EXPECT_EQ(rows("SELECT COUNT(*)" + of_schedule + " AND id > " + last)[0][0], "0");
    }
    // The loop looked for new ids; this also catches an older run that has gone back to Scheduled.
    EXPECT_EQ(unstarted(), 0u);
  }
}

}  // namespace
}  // namespace schedules_test
