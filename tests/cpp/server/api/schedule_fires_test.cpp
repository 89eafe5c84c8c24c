// The fire-time endpoints against a real started server: firing a continuous schedule now,
// skipping fires and taking a skip back (also when the runs cannot be marked), the preview and
// the upcoming list, which agree with the schedule's own fire times across a change to summer
// time.
#include "schedules_fixture.hpp"

#include <set>

namespace schedules_test {
namespace {

std::string path_flow(std::int64_t id, const std::string& tail) {
  return "/api/flows/" + std::to_string(id) + "/" + tail;
}
std::string path_schedule(std::int64_t id, const std::string& tail) {
  return "/api/schedules/" + std::to_string(id) + "/" + tail;
}

std::string fires_json(const std::vector<std::int64_t>& fires) {
  return json::write_to_string([&](json::Writer& w) { w.tree_value(json::Value(json::Array(fires.begin(), fires.end()))); });
}

TEST_F(SchedulesApi, FiringNowMovesTheWaitingRunOfAContinuousScheduleIntoLine) {
  const auto f = flow("loop");
  start();
  const auto id = create(f, R"({"kind":"continuous","delay":3600})");
  // The first run is due at once and waits in line; once it ends, the next waits an hour.
  auto first = runs_of(id);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(wait_for([&] { return state()->supervisor->run_queued(first[0].id); }));
  auto done = state()->transition_run(first[0].id, State::make(StateType::Completed), true);
  ASSERT_TRUE(done);
  ASSERT_TRUE(wait_for([&] { return runs_of(id).size() == 2; }));
  auto waiting = runs_of(id)[1];
  EXPECT_GT(waiting.time, now() + 3500 * kSec);
  auto listed = parse(call("GET", path_flow(f, "schedules")).body).as_array()[0].as_object();
  EXPECT_EQ(listed.at("loop_state").as_string(), "waiting");
  EXPECT_EQ(listed.at("next_fire").as_int(), waiting.time);

  const auto seq = state()->stream.latest();
  const auto before = now();
  auto r = call("POST", path_schedule(id, "now"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = parse(r.body).as_object();
  EXPECT_EQ(o.at("loop_state").as_string(), "in_line");
  EXPECT_TRUE(o.at("next_fire").is_null());
  auto moved = runs_of(id)[1];
  EXPECT_EQ(moved.id, waiting.id);
  EXPECT_GE(moved.time, before);
  EXPECT_LE(moved.time, now());
  EXPECT_TRUE(state()->supervisor->run_queued(moved.id));
  EXPECT_FALSE(published("run.updated", std::to_string(moved.id), seq).empty());
  EXPECT_FALSE(published("schedule.updated", std::to_string(id), seq).empty());

  struct Case {
    std::int64_t id;
    int status;
    std::string message;
  };
  const auto cron_id = create(f, R"({"kind":"cron","cron":"0 3 * * *","timezone":"UTC"})");
  const auto paused = create(f, R"({"kind":"continuous","delay":60,"active":false})");
  const auto unloaded = create(f, R"({"kind":"continuous","delay":60,"active":false})");
  scheduler().remove(unloaded);
  for (const auto& c : std::vector<Case>{
           {id, 409, "no run is waiting: it is already in line or running"},
           {cron_id, 409, "only a continuous schedule has a run waiting to join the line"},
           {paused, 409, "the schedule is paused; resume it to start the loop"},
           {unloaded, 409, "schedule not found"},
           {9999, 404, "schedule not found"},
       }) {
    auto a = call("POST", path_schedule(c.id, "now"));
    EXPECT_EQ(a.status, c.status) << c.id;
    EXPECT_EQ(a.body, error_body(c.message)) << c.id;
  }
}

TEST_F(SchedulesApi, SkipsChooseFiresMarkTheirRunsAndNameTheDownstreamFlows) {
  // A, B after A, C after B, D after A and C; E of another project after A; F with unreadable
  // options naming A.
  const auto a = flow("A");
  flow("B", R"({"after":{"flow":"A"}})");
  flow("C", R"({"after":{"flow":"B"}})");
  flow("D", R"({"after":{"flow":"x","flows":["A","C"]}})");
  flow("E", R"({"after":{"flow":"A"}})", "other");
  flow("F", R"({"after":{"flow":"A"},"priority":"high"})");
  start();
  const auto id = create(a, R"({"kind":"cron","cron":"0 * * * *","timezone":"UTC"})");
  auto upcoming = sched::fires_after(stored(id).schedule, now(), 100);
  ASSERT_EQ(upcoming.size(), 100u);
  auto runs = runs_of(id);
  ASSERT_GE(runs.size(), 3u);
  ASSERT_EQ(runs[0].time, upcoming[0]);

  // next: the next two unskipped fires; `fires` is ignored.
  auto r = call("POST", path_schedule(id, "skips"), R"({"next":2,"fires":[)" + std::to_string(upcoming[9]) + "]}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = parse(r.body).as_object();
  EXPECT_EQ(json::to_string(o.at("skipped")), fires_json({upcoming[0], upcoming[1]}));
  EXPECT_EQ(o.at("schedule").as_object().at("skipped").as_int(), 2);
  std::vector<std::string> down;
  for (const auto& d : o.at("downstream").as_array()) {
    down.push_back(d.as_object().at("flow").as_string());
    EXPECT_EQ(json::to_string(d.as_object().at("fires")), fires_json({upcoming[0], upcoming[1]}));
  }
  EXPECT_EQ(down, (std::vector<std::string>{"B", "D", "C"}));
  // Exactly the runs of the skipped fires carry the mark; the others are left as they were.
  runs = runs_of(id);
  for (const auto& run : runs) {
    const bool skip = run.time == upcoming[0] || run.time == upcoming[1];
    EXPECT_EQ(run.details.find("\"skip\":\"user\"") != std::string::npos, skip) << run.time;
    EXPECT_FALSE(state()->supervisor->run_queued(run.id));
  }
  // The same again passes the skipped ones over; a repeat of a skipped fire keeps its first record.
  auto next = parse(call("POST", path_schedule(id, "skips"), R"({"next":1,"by":"ui"})").body).as_object();
  EXPECT_EQ(json::to_string(next.at("skipped")), fires_json({upcoming[2]}));
  auto repeat = call("POST", path_schedule(id, "skips"),
                     "{\"fires\":[" + std::to_string(upcoming[5]) + "," + std::to_string(upcoming[2]) + "," +
                         std::to_string(upcoming[5]) + "]}");
  ASSERT_EQ(repeat.status, 200);
  EXPECT_EQ(json::to_string(parse(repeat.body).as_object().at("skipped")), fires_json({upcoming[2], upcoming[5]}));
  EXPECT_EQ(rows("SELECT created_by FROM schedule_skip WHERE fire_time = " + std::to_string(upcoming[2]))[0][0], "ui");

  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::string describe = sched::describe_fire(state(), upcoming[0] - 3600 * kSec * 24 * 400);
  const std::vector<Case> cases = {
      {"{}", 422, "name the fires to skip, or pass next"},
      {R"({"fires":[]})", 422, "name the fires to skip, or pass next"},
      {R"({"next":0})", 422, "next must be at least 1"},
      {R"({"by":"UI","next":1})", 422, "by must be ui or api, not UI"},
      {R"({"by":"","next":1})", 422, "by must be ui or api, not "},
      {"{\"fires\":[" + std::to_string(upcoming[0] - 3600 * kSec * 24 * 400) + "," + std::to_string(upcoming[0] + 1) + "]}",
       422, describe + " has passed"},
      {"{\"fires\":[" + std::to_string(upcoming[3] + 1) + "]}", 422,
       sched::describe_fire(state(), upcoming[3] + 1) + " is not a fire of this schedule"},
      {"{\"fires\":[" + std::to_string(upcoming[99] + 3600 * kSec) + "]}", 422,
       sched::describe_fire(state(), upcoming[99] + 3600 * kSec) + " is more than 100 fires ahead"},
  };
  for (const auto& c : cases) {
    auto a = call("POST", path_schedule(id, "skips"), c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, error_body(c.message)) << c.body;
  }
  auto nulls = call("POST", path_schedule(id, "skips"), R"({"fires":null})");
  EXPECT_EQ(nulls.status, 422);
  EXPECT_TRUE(nulls.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << nulls.body;
  EXPECT_EQ(call("POST", path_schedule(9999, "skips"), "{").status, 400);  // the body is read first
  EXPECT_EQ(call("POST", path_schedule(9999, "skips"), R"({"next":1})").body, error_body("schedule not found"));
  const auto loop = create(a, R"({"kind":"continuous","delay":60,"active":false})");
  EXPECT_EQ(call("POST", path_schedule(loop, "skips"), R"({"next":1,"by":"x"})").body,
            error_body("a continuous schedule has no fire times to skip; pause it instead"));
  // A schedule with three fires left.
  const auto few = create(a, R"({"kind":"rrule","rrule":"DTSTART:20300101T000000Z\nRRULE:FREQ=DAILY;COUNT=3"})");
  EXPECT_EQ(call("POST", path_schedule(few, "skips"), R"({"next":5})").body,
            error_body("only 3 of the next 100 fires can still be skipped"));
  // A paused schedule takes skips too.
  ASSERT_EQ(call("POST", path_schedule(few, "pause")).status, 200);
  EXPECT_EQ(call("POST", path_schedule(few, "skips"), R"({"next":1})").status, 200);
}

TEST_F(SchedulesApi, RemovingASkipBringsItsRunBackAndAFailedMarkTakesTheSkipBack) {
  const auto f = flow("back");
  start();
  const auto id = create(f, R"({"kind":"cron","cron":"0 * * * *","timezone":"UTC"})");
  auto fires = sched::fires_after(stored(id).schedule, now(), 5);
  ASSERT_EQ(call("POST", path_schedule(id, "skips"), "{\"fires\":[" + std::to_string(fires[1]) + "]}").status, 200);
  auto marked = runs_of(id)[1];
  ASSERT_NE(marked.details.find("\"skip\":\"user\""), std::string::npos);
  auto armed = [&](std::int64_t run_id) {
    std::set<TimerKind> kinds;
    for (const auto& [due, ev] : state()->timer.pending())
      if (ev.id && *ev.id == run_id && ev.kind != TimerKind::ScheduleFire) kinds.insert(ev.kind);
    return kinds;
  };
  EXPECT_EQ(armed(marked.id), (std::set<TimerKind>{TimerKind::RunDue}));  // the due event alone, to end it Skipped

  auto r = call("DELETE", path_schedule(id, "skips/" + std::to_string(fires[1])));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r.body).as_object().at("skipped").as_int(), 0);
  auto back = runs_of(id)[1];
  EXPECT_EQ(back.id, marked.id);
  EXPECT_EQ(back.details.find("skip"), std::string::npos);
  EXPECT_EQ(armed(back.id), (std::set<TimerKind>{TimerKind::RunDue, TimerKind::LateCheck, TimerKind::PreWarm}));

  struct Case {
    std::string tail;
    int status;
    std::string body;
  };
  const auto past = now() - kSec;
  for (const auto& c : std::vector<Case>{
           {"skips/" + std::to_string(fires[1]), 404, error_body("no skip at that time")},
           {"skips/" + std::to_string(fires[2] + 1), 404, error_body("no skip at that time")},
           {"skips/" + std::to_string(past), 422,
            error_body(sched::describe_fire(state(), past) + " has passed; its Skipped run is history")},
       }) {
    auto a = call("DELETE", path_schedule(id, c.tail));
    EXPECT_EQ(a.status, c.status) << c.tail;
    EXPECT_EQ(a.body, c.body) << c.tail;
  }
  EXPECT_EQ(call("DELETE", path_schedule(9999, "skips/" + std::to_string(fires[1]))).body,
            error_body("schedule not found"));
  EXPECT_EQ(call("DELETE", path_schedule(id, "skips/2030-01-01")).status, 400);

  // The store refuses to mark runs: the skip is not answered done, and no skip row is left
  // behind that the still unmarked run would ignore.
  sql("CREATE TRIGGER no_marks BEFORE UPDATE OF state_details ON run BEGIN SELECT RAISE(ABORT, 'marks refused'); END");
  auto refused = call("POST", path_schedule(id, "skips"), "{\"fires\":[" + std::to_string(fires[2]) + "]}");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("the fires could not be skipped: "), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("marks refused"), std::string::npos) << refused.body;
  EXPECT_TRUE(store->list_skips(id)->empty());
  EXPECT_EQ(runs_of(id)[2].details.find("skip"), std::string::npos);
  sql("DROP TRIGGER no_marks");
}

TEST_F(SchedulesApi, PreviewAndUpcomingAgreeWithTheScheduleAcrossSummerTime) {
  const auto f = flow("berlin");
  start();
  // Sundays at 02:30 in Berlin: twenty weeks from now reach the end of March, when 02:30 does
  // not exist and the offset moves from +01:00 to +02:00.
  const std::string spec = R"({"kind":"cron","cron":"30 2 * * 0","timezone":"Europe/Berlin"})";
  auto p = call("POST", "/api/schedules/preview", R"({"count":50,)" + spec.substr(1));
  ASSERT_EQ(p.status, 200) << p.body;
  auto po = parse(p.body).as_object();
  EXPECT_EQ(po.at("timezone").as_string(), "Europe/Berlin");
  std::vector<std::int64_t> next;
  for (const auto& v : po.at("next").as_array()) next.push_back(v.as_int());
  ASSERT_EQ(next.size(), 20u);
  const auto schedule = *sc::read_schedule_text(spec);
  const auto own = sched::fires_after(schedule, next.front() - 1, 120);
  EXPECT_EQ(std::vector<std::int64_t>(own.begin(), own.begin() + 20), next);
  std::set<std::int64_t> utc_hours;
  for (auto t : own) utc_hours.insert((t / kSec) % 86400 / 3600);
  EXPECT_TRUE(utc_hours.contains(0) && utc_hours.contains(1)) << "both offsets are seen";

  const auto id = create(f, spec);
  auto u = call("GET", path_flow(f, "upcoming?projected=500"));
  ASSERT_EQ(u.status, 200) << u.body;
  auto items = parse(u.body).as_array();
  std::vector<std::int64_t> times;
  std::size_t runs = 0, projected = 0;
  for (const auto& item : items) {
    const auto& o = item.as_object();
    times.push_back(o.at("scheduled_time").as_int());
    if (o.at("projected").as_bool()) {
      ++projected;
      EXPECT_EQ(o.at("schedule_id").as_int(), id);
    } else {
      ++runs;
      EXPECT_EQ(o.at("schedule_id").as_int(), id);
    }
  }
  EXPECT_EQ(runs, runs_of(id).size());
  EXPECT_EQ(projected, 100u);  // at most 100 per active schedule
  EXPECT_EQ(times, std::vector<std::int64_t>(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(times.size())));
}

TEST_F(SchedulesApi, PreviewAnswersAndRefusals) {
  start();
  const auto host = sc::resolve_tz(std::nullopt)->name();
  struct Case {
    std::string body;
    int status;
    std::size_t count;
    std::string zone;
  };
  const std::string hourly = R"("kind":"cron","cron":"0 * * * *")";
  for (const auto& c : std::vector<Case>{
           {"{" + hourly + "}", 200, 3, host},
           {"{" + hourly + R"(,"count":null})", 200, 3, host},
           {"{" + hourly + R"(,"count":0})", 200, 0, host},
           {"{" + hourly + R"(,"timezone":"Asia/Tokyo","count":50})", 200, 20, "Asia/Tokyo"},
           {R"({"kind":"continuous","delay":5})", 200, 0, host},
           {R"({"kind":"rrule","rrule":"DTSTART:20300101T000000Z\nRRULE:FREQ=DAILY;COUNT=2","count":5})", 200, 2, host},
       }) {
    auto r = call("POST", "/api/schedules/preview", c.body);
    ASSERT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    auto o = parse(r.body).as_object();
    EXPECT_EQ(o.at("next").as_array().size(), c.count) << c.body;
    EXPECT_EQ(o.at("timezone").as_string(), c.zone) << c.body;
    EXPECT_EQ(r.body.substr(0, 8), "{\"next\":");
  }
  auto bad = call("POST", "/api/schedules/preview", R"({"kind":"interval","interval":0})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body, error_body(sc::ScheduleError::interval_not_positive().message()));
  for (const auto& body : {std::string(R"({"kind":"cron","cron":"* * * * *","count":1,"count":2})"),
                           std::string(R"({"kind":"cron","cron":"* * * * *","count":-1})"), std::string("[1]")}) {
    auto r = call("POST", "/api/schedules/preview", body);
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << r.body;
  }
  EXPECT_NE(call("POST", "/api/schedules/preview", R"({"kind":"cron","cron":"* * * * *","count":1,"count":2})")
                .body.find("duplicate field `count`"),
            std::string::npos);
  EXPECT_NE(call("POST", "/api/schedules/preview", "[1]").body.find("struct PreviewBody"), std::string::npos);
}

TEST_F(SchedulesApi, UpcomingListsWaitingRunsWithSkipMarksThenProjectedFires) {
  const auto f = flow("ahead");
  start();
  EXPECT_EQ(call("GET", path_flow(f, "upcoming")).body, "[]");
  const auto id = create(f, R"({"kind":"cron","cron":"0 * * * *","timezone":"UTC"})");
  const auto held = create(f, R"({"kind":"cron","cron":"30 * * * *","timezone":"UTC"})");
  auto fires = sched::fires_after(stored(id).schedule, now(), 10);
  ASSERT_EQ(call("POST", path_schedule(id, "skips"), "{\"fires\":[" + std::to_string(fires[0]) + "]}").status, 200);
  ASSERT_EQ(call("POST", path_schedule(held, "pause")).status, 200);
  // A run marked by hand without a skip record, and a skip record of a run left unmarked.
  auto runs = runs_of(id);
  ASSERT_GE(runs.size(), 3u);
  sql("UPDATE run SET state_details = json_set(state_details, '$.skip', 'user') WHERE id = " + std::to_string(runs[1].id));
  ASSERT_TRUE(tolvane_store::add_skips(*store, id, {runs[2].time}, "api"));
  // A late run (its time has passed) is not listed.
  sql("UPDATE run SET scheduled_time = 1 WHERE id = " + std::to_string(runs.back().id));

  auto plain = parse(call("GET", path_flow(f, "upcoming?projected=0")).body).as_array();
  ASSERT_EQ(plain.size(), runs.size() - 1);
  for (const auto& item : plain) EXPECT_FALSE(item.as_object().at("projected").as_bool());
  const auto& r0 = plain[0].as_object();
  EXPECT_TRUE(r0.at("skipped").as_bool());
  EXPECT_EQ(r0.at("skipped_by").as_string(), "api");
  EXPECT_TRUE(r0.at("skipped_at").is_int());
  EXPECT_TRUE(plain[1].as_object().at("skipped").as_bool());
  EXPECT_TRUE(plain[1].as_object().at("skipped_by").is_null());
  EXPECT_FALSE(plain[2].as_object().at("skipped").as_bool());
  EXPECT_TRUE(plain[2].as_object().at("skipped_at").is_null());
  // The run's own keys come first, then the list's four.
  auto text = call("GET", path_flow(f, "upcoming")).body;
  EXPECT_TRUE(text.starts_with("[{\"id\":")) << text.substr(0, 40);
  EXPECT_NE(text.find(",\"skipped\":true,\"skipped_by\":\"api\",\"skipped_at\":"), std::string::npos);

  // Projected fires follow the latest listed run of each active schedule; the paused one has none.
  ASSERT_TRUE(tolvane_store::add_skips(*store, id, {fires[runs.size()]}, "ui"));
  auto items = parse(call("GET", path_flow(f, "upcoming?projected=3")).body).as_array();
  ASSERT_EQ(items.size(), plain.size() + 3);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& o = items[plain.size() + i].as_object();
    EXPECT_TRUE(o.at("projected").as_bool());
    EXPECT_EQ(o.at("schedule_id").as_int(), id);
    EXPECT_EQ(o.at("scheduled_time").as_int(), fires[runs.size() - 1 + i]);
  }
  const auto& first_projected = items[plain.size()].as_object();
  (void)first_projected;
  const auto& marked = items[plain.size() + 1].as_object();
  EXPECT_TRUE(marked.at("skipped").as_bool());
  EXPECT_EQ(marked.at("skipped_by").as_string(), "ui");

  auto bad = call("GET", path_flow(f, "upcoming?projected=abc"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Failed to deserialize query string: ")) << bad.body;
  auto twice = call("GET", path_flow(f, "upcoming?projected=1&projected=2"));
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `projected`");
  EXPECT_EQ(call("GET", "/api/flows/abc/upcoming").status, 400);
}

}  // namespace
}  // namespace schedules_test
