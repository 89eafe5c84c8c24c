// JSON core throughput: typed read of a 33-key run-like record straight from text, and its direct write,
// against nlohmann-json's parse and dump of the same document, in the same run. Prints records per second
// and the ratios.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json.hpp"

namespace json = tolvane_core::json;

namespace {

// Nested object of the benchmark record, so a typed read or write of BRun has to handle a record
// inside a record. Its details member is a generic json::Object, and the sample document gives it
// an empty object and gives message a null.
struct BState {
  std::string type;
  std::string name;
  // The initialiser gives the integer a defined value even when nothing is ever read into it; the
  // strings and containers already start empty by themselves.
  std::int64_t timestamp = 0;
  std::optional<std::string> message;
  json::Object details;
};

// Target of the typed read and source of the direct write. The members mix plain integers,
// strings, optionals, a string list, a map, free-form objects and the nested state, so one record
// covers many value shapes. A key is spelled in several places: here, in run_record, in write_json
// and in kDoc. Adding one means changing all of them, plus the "33 keys" text that main prints.
struct BRun {
  std::int64_t id = 0;
  std::string external_id;
  std::int64_t flow_id = 0;
  std::string flow_name;
  std::string project;
  std::string group;
  std::string name;
  json::Object parameters;
  std::vector<std::string> tags;
  json::Object attributes;
  BState state;
  std::uint32_t failure_count = 0;
  std::uint32_t crash_count = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> start_time;
  std::optional<std::int64_t> end_time;
  std::optional<std::int64_t> total_run_time;
  std::optional<std::int64_t> engine_pid;
  std::optional<std::string> engine_id;
  std::string created_by;
  std::int64_t report_seq = 0;
  std::optional<std::int64_t> schedule_id;
  std::optional<std::int64_t> scheduled_time;
  std::int64_t priority = 0;
  std::optional<std::int64_t> parent_run_id;
  std::int64_t attempt = 0;
  std::optional<std::int64_t> backfill_id;
  std::map<std::string, std::int64_t> task_counts;
  std::optional<std::string> unique_key;
  std::optional<std::string> host;
  std::optional<std::int64_t> processor;
  std::int64_t lease = 0;
  std::optional<std::string> source_hash;
};

// Builds the key-to-member table on the first call and hands out the same object afterwards, so
// the timed loops don't pay for building it. Each member pointer is a template argument, which
// fixes the member's type at compile time. Only message and details lack the required mark.
const json::Record<BState>& state_record() {
  static const json::Record<BState> r("State", {
                                                  json::field<&BState::type>("type", json::required),
                                                  json::field<&BState::name>("name", json::required),
                                                  json::field<&BState::timestamp>("timestamp", json::required),
                                                  json::field<&BState::message>("message"),
                                                  json::field<&BState::details>("details"),
                                              });
  return r;
}
void read_json(json::Reader& r, BState& s) { r.read_record(state_record(), s); }

// Works with any type that satisfies the Sink concept. The keys are spelled out by hand and must
// match those in state_record, or the written text would no longer read back as the same record.
template <json::Sink S>
void write_json(S& s, const BState& v) {
  s.begin_object();
  s.field("type", v.type);
  s.field("name", v.name);
  s.field("timestamp", v.timestamp);
  s.field("message", v.message);
  s.field("details", v.details);
  s.end_object();
}

// Function-local static, so it is initialised once, even with several threads. Ten keys carry the
// required mark, among them state; group does not, although its neighbours project and name do.
const json::Record<BRun>& run_record() {
  using R = BRun;
  static const json::Record<BRun> r(
      "Run", {
                 json::field<&R::id>("id", json::required),
                 json::field<&R::external_id>("external_id", json::required),
                 json::field<&R::flow_id>("flow_id", json::required),
                 json::field<&R::flow_name>("flow_name", json::required),
                 json::field<&R::project>("project", json::required),
                 json::field<&R::group>("group"),
                 json::field<&R::name>("name", json::required),
                 json::field<&R::parameters>("parameters"),
                 json::field<&R::tags>("tags"),
                 json::field<&R::attributes>("attributes"),
                 json::field<&R::state>("state", json::required),
                 json::field<&R::failure_count>("failure_count", json::required),
                 json::field<&R::crash_count>("crash_count", json::required),
                 json::field<&R::created_at>("created_at", json::required),
                 json::field<&R::start_time>("start_time"),
                 json::field<&R::end_time>("end_time"),
                 json::field<&R::total_run_time>("total_run_time"),
                 json::field<&R::engine_pid>("engine_pid"),
                 json::field<&R::engine_id>("engine_id"),
                 json::field<&R::created_by>("created_by"),
                 json::field<&R::report_seq>("report_seq"),
                 json::field<&R::schedule_id>("schedule_id"),
                 json::field<&R::scheduled_time>("scheduled_time"),
                 json::field<&R::priority>("priority"),
                 json::field<&R::parent_run_id>("parent_run_id"),
                 json::field<&R::attempt>("attempt"),
                 json::field<&R::backfill_id>("backfill_id"),
                 json::field<&R::task_counts>("task_counts"),
                 json::field<&R::unique_key>("unique_key"),
                 json::field<&R::host>("host"),
                 json::field<&R::processor>("processor"),
                 json::field<&R::lease>("lease"),
                 json::field<&R::source_hash>("source_hash"),
             });
  return r;
}
void read_json(json::Reader& r, BRun& v) { r.read_record(run_record(), v); }

// Emits the keys in the same order as kDoc, nulls included in the calls: an empty optional is
// still passed to field rather than skipped here. The begin and end calls must stay paired around
// the fields.
template <json::Sink S>
void write_json(S& s, const BRun& r) {
  s.begin_object();
  s.field("id", r.id);
  s.field("external_id", r.external_id);
  s.field("flow_id", r.flow_id);
  s.field("flow_name", r.flow_name);
  s.field("project", r.project);
  s.field("group", r.group);
  s.field("name", r.name);
  s.field("parameters", r.parameters);
  s.field("tags", r.tags);
  s.field("attributes", r.attributes);
  s.field("state", r.state);
  s.field("failure_count", r.failure_count);
  s.field("crash_count", r.crash_count);
  s.field("created_at", r.created_at);
  s.field("start_time", r.start_time);
  s.field("end_time", r.end_time);
  s.field("total_run_time", r.total_run_time);
  s.field("engine_pid", r.engine_pid);
  s.field("engine_id", r.engine_id);
  s.field("created_by", r.created_by);
  s.field("report_seq", r.report_seq);
  s.field("schedule_id", r.schedule_id);
  s.field("scheduled_time", r.scheduled_time);
  s.field("priority", r.priority);
  s.field("parent_run_id", r.parent_run_id);
  s.field("attempt", r.attempt);
  s.field("backfill_id", r.backfill_id);
  s.field("task_counts", r.task_counts);
  s.field("unique_key", r.unique_key);
  s.field("host", r.host);
  s.field("processor", r.processor);
  s.field("lease", r.lease);
  s.field("source_hash", r.source_hash);
  s.end_object();
}

// Adjacent raw literals join into one compact document, with no whitespace at the seams. Each
// piece must avoid the sequence that closes a raw string. The values agree with each other:
// end_time minus start_time is 1765756800123456 - 1765756001000000 = 799123456, the
// total_run_time. Some optional keys hold null and others a value, so both cases are exercised.
const char* kDoc =
    R"({"id":4711,"external_id":"01936f6e-7b2a-7c3d-8e4f-0123456789ab","flow_id":12,"flow_name":"nightly-etl",)"
    R"("project":"analytics","group":"analytics","name":"brisk-otter-42","parameters":{"date":"2026-12-14",)"
    R"("limit":1000,"dry_run":false},"tags":["etl","nightly"],"attributes":{"rows":52311},)"
    R"("state":{"type":"COMPLETED","name":"Completed","timestamp":1765756800123456,"message":null,"details":{}},)"
    R"("failure_count":0,"crash_count":0,"created_at":1765756000000000,"start_time":1765756001000000,)"
    R"("end_time":1765756800123456,"total_run_time":799123456,"engine_pid":31337,"engine_id":"eng-7",)"
    R"("created_by":"schedule:nightly","report_seq":118,"schedule_id":3,"scheduled_time":1765756000000000,)"
    R"("priority":0,"parent_run_id":null,"attempt":0,"backfill_id":null,"task_counts":{"COMPLETED":17,)"
    R"("FAILED":1},"unique_key":null,"host":"server","processor":2,"lease":4,"source_hash":"9f86d081884c7d65"})";

using Clock = std::chrono::steady_clock;

// The best rate of five timed rounds after a warm-up: the machine is shared, and the best round is the one
// least disturbed by other work.
template <class F>
double per_second(F&& f, int iterations) {
  // With 300000 iterations this is 30000 untimed calls, followed by five rounds of 60000. The
  // count must be at least 5, since a smaller one makes round zero and times nothing.
  for (int i = 0; i < iterations / 10; ++i) f();
  double best = 0;
  const int round = iterations / 5;
  for (int k = 0; k < 5; ++k) {
    auto t0 = Clock::now();
    for (int i = 0; i < round; ++i) f();
    // The clock is read only twice per round, so its cost is spread over the whole round. For
    // example, 60000 calls in 0.05 s give a rate of 1200000 per second.
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (round / s > best) best = round / s;
  }
  return best;
}

// Every loop adds something from its result here. Volatile accesses can't be dropped, so the
// optimiser can't discard the result as unused. The total itself is never printed, and as an
// unsigned value it may wrap freely.
volatile std::size_t g_sink;

}  // namespace

int main(int argc, char** argv) {
  // `bench_json_bench read`, `... value` or `... write` runs one loop only (for profiling).
  const std::string only = argc > 1 ? argv[1] : "";
  // A non-empty argument selects a single untimed loop that prints nothing, which leaves the
  // profile free of the other workloads. Any word other than "value" or "read" runs the write
  // loop.
  if (!only.empty()) {
    auto rec = json::read_text<BRun>(kDoc);
    std::string out;
    // BENCH_LOOPS overrides the 2000000 passes. Text that atoi can't convert gives 0, so the loop
    // body never runs.
    const int loops = std::getenv("BENCH_LOOPS") ? std::atoi(std::getenv("BENCH_LOOPS")) : 2000000;
    for (int i = 0; i < loops; ++i) {
      if (only == "value") {
        auto v = json::parse(kDoc);
        g_sink = g_sink + v->size();
      } else if (only == "read") {
        auto r = json::read_text<BRun>(kDoc);
        g_sink = g_sink + static_cast<std::size_t>(r->id);
      } else {
        out.clear();
        json::Writer w(out);
        w.value(*rec);
        g_sink = g_sink + out.size();
      }
    }
    return 0;
  }
  const std::string doc = kDoc;
  // One checked read before any timing: the read loop below dereferences its result without
  // testing it, relying on the same text having been accepted here.
  auto check = json::read_text<BRun>(doc);
  if (!check) {
    std::fprintf(stderr, "bench document does not read: %s\n", check.error().to_string().c_str());
    return 1;
  }
  const BRun run = *check;
  // Parsed once outside the timing, so the dump loop measures serialisation alone.
  const nlohmann::json nl = nlohmann::json::parse(doc);
  const int n = 300000;

  double read_rate = per_second(
      [&] {
        auto r = json::read_text<BRun>(doc);
        g_sink = g_sink + static_cast<std::size_t>(r->id);
      },
      n);
  double parse_value_rate = per_second(
      [&] {
        auto v = json::parse(doc);
        g_sink = g_sink + v->size();
      },
      n);
  std::string out;
  double write_rate = per_second(
      [&] {
        // Empties the text from the previous pass so that each pass produces one document, while
        // the string itself is reused from pass to pass. The nlohmann dump loop below gets a new
        // string every time.
        out.clear();
        json::Writer w(out);
        w.value(run);
        g_sink = g_sink + out.size();
      },
      n);
  double nl_parse_rate = per_second(
      [&] {
        auto v = nlohmann::json::parse(doc);
        g_sink = g_sink + v.size();
      },
      n);
  double nl_dump_rate = per_second(
      [&] {
        std::string s = nl.dump();
        g_sink = g_sink + s.size();
      },
      n);

  std::printf("document: %zu bytes, 33 keys\n", doc.size());
  // Ratios are rate over rate, so 2.00x means twice as many records per second as nlohmann. Both
  // reading rates are divided by the parse rate and the writing rate by the dump rate, which is
  // why all five measurements come before the first line of output.
  std::printf("tolvane typed read from text : %10.0f records/s  (%.2fx nlohmann parse)\n", read_rate,
              read_rate / nl_parse_rate);
  std::printf("tolvane parse to value tree  : %10.0f records/s  (%.2fx nlohmann parse)\n", parse_value_rate,
              parse_value_rate / nl_parse_rate);
  std::printf("tolvane direct write         : %10.0f records/s  (%.2fx nlohmann dump)\n", write_rate,
              write_rate / nl_dump_rate);
  std::printf("nlohmann parse               : %10.0f records/s\n", nl_parse_rate);
  std::printf("nlohmann dump                : %10.0f records/s\n", nl_dump_rate);
  // Only the typed read and the direct write count towards the target, and both must reach it. The
  // verdict is just text: the exit status is 0 either way.
  std::printf("target: at least 1000000 records/s for typed read and direct write: %s\n",
              read_rate >= 1e6 && write_rate >= 1e6 ? "met" : "NOT met");
  return 0;
}
