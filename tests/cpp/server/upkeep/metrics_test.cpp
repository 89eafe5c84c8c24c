// The metrics page and the load history: the text format's number layout and label escaping,
// histogram readings that never go backwards while observations land, the history ring, and the
// page of a real server byte for byte, with its flow, rule and resource families and the token
// exemption of metrics_public.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <regex>
#include <sstream>
#include <thread>

#include "server/runs/index.hpp"
#include "server/upkeep/metrics.hpp"
#include "store/writer.hpp"
#include "upkeep_fixture.hpp"

namespace {

using namespace upkeep_test;
namespace metrics = tolvane_server::metrics;

// Checks the metrics module from its plain text helpers up to a served page. The first tests call
// the formatting functions, the histograms and the sample ring directly, with no server. The
// MetricsPage tests fill the database through the fixture first, then call serve and read the
// result over HTTP, so the rows are already there when the server starts. The empty page is
// compared as one whole string, after masked has replaced the values that vary with "#". The other
// page tests cut out or search for the lines they care about.
TEST(MetricsText, NumbersAndEscapes) {
  // Floats print as plain decimals with no exponent: 1e-7 gives "0.0000001" and 1e21 all 22
  // digits. Whole numbers carry no ".0". Infinity is "inf" here, while the last bucket label of a
  // histogram is "+Inf".
  const std::vector<std::pair<double, std::string>> floats = {
      {2.0, "2"},         {0.5, "0.5"},   {1e-7, "0.0000001"}, {0.25, "0.25"}, {1.5, "1.5"},
      {-3.0, "-3"},       {1e21, "1000000000000000000000"},    {0.1, "0.1"},
      {std::nan(""), "NaN"}, {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"}, {0.0, "0"},
  };
  for (const auto& [v, text] : floats) {
    std::string out;
    metrics::append_float(out, v);
    // The comparison is between texts, so the NaN row can pass although NaN equals nothing, itself
    // included.
    EXPECT_EQ(out, text) << v;
  }
  // Backslash, double quote and newline are escaped; the tab and the carriage return go through
  // unchanged.
  EXPECT_EQ(metrics::escape("a\\b\"c\nd\te\r"), "a\\\\b\\\"c\\nd\te\r");
  EXPECT_EQ(metrics::escape(""), "");
}

TEST(MetricsText, HistogramFamilyLayout) {
  std::string out;
  // Each pair is an upper bound and a cumulative count. Three observations lie at or below 1, so
  // the 3600 bucket repeats 3, and the total of 4 puts the last one in "+Inf" alone. The sum is
  // printed as passed in, not checked against the buckets.
  const std::vector<std::pair<double, std::uint64_t>> b = {{0.001, 1}, {0.025, 2}, {1, 3}, {3600, 3}};
  metrics::histogram(out, "x_seconds", "Help.", b, 4, 1.5);
  EXPECT_EQ(out,
            "# HELP x_seconds Help.\n# TYPE x_seconds histogram\n"
            "x_seconds_bucket{le=\"0.001\"} 1\nx_seconds_bucket{le=\"0.025\"} 2\nx_seconds_bucket{le=\"1\"} 3\n"
            "x_seconds_bucket{le=\"3600\"} 3\nx_seconds_bucket{le=\"+Inf\"} 4\nx_seconds_sum 1.5\nx_seconds_count 4\n");
}

// Readers racing the observers never see a bucket above a higher one or above the count.
TEST(MetricsHistogram, ReadingsStayMonotonicWhileObservationsLand) {
  tolvane_server::index::Histogram h;
  tolvane_store::writer::LatencyHistogram store_h;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&, t] {
      // Values run from 0 to 4999 and t shifts each thread's sequence: i = 1 gives 7, 8 and 9 for
      // the three threads.
      for (int i = 0; i < 200000; ++i) h.observe(static_cast<double>((i * 7 + t) % 5000));
    });
  std::thread store_writer([&] {  // the store's histogram has one writer, the writer thread
    // Durations stay below two seconds; the product passes 2,000,000 once, at i = 153847, which
    // records 11 microseconds.
    for (int i = 0; i < 200000; ++i) store_h.record(std::chrono::microseconds((i * 13) % 2'000'000));
  });
  // Plain integers are enough: only the reader thread changes them, and the test looks at them
  // after joining it.
  std::size_t bad = 0, reads = 0;
  std::thread reader([&] {
    while (!done.load()) {
      auto s = h.snapshot();
      // Buckets are cumulative, so one smaller than its lower neighbour is a torn reading. Each
      // such comparison adds 1 to bad.
      for (std::size_t i = 1; i < s.buckets.size(); ++i) bad += s.buckets[i] < s.buckets[i - 1];
      // The count may exceed the last bucket, through observations above the highest bound, but
      // must not fall below it.
      bad += s.count < s.buckets.back();
      auto z = store_h.snapshot();
      for (std::size_t i = 1; i < z.buckets.size(); ++i) bad += z.buckets[i] < z.buckets[i - 1];
      bad += z.count < z.buckets.back();
      ++reads;
    }
  });
  for (auto& w : writers) w.join();
  store_writer.join();
  // Set only after every writer has been joined, so the reader keeps taking snapshots for as long
  // as observations land.
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0u) << "over " << reads << " readings";
  // Three threads of 200000 observations each: concurrent calls to observe must lose none.
  EXPECT_EQ(h.count(), 600000u);
  EXPECT_EQ(store_h.snapshot().count, 200000u);
  EXPECT_EQ(store_h.snapshot().count, store_h.count.load());
}

TEST(MetricsSamples, RingKeepsTheNewest720OldestFirst) {
  metrics::Samples s;
  // One push more than the ring holds: the sample at 1 is dropped, and the copy runs from 2 to
  // 721.
  for (int i = 1; i <= 721; ++i) s.push(metrics::Sample{i, 0, 0, 0});
  auto all = s.copy();
  ASSERT_EQ(all.size(), 720u);
  EXPECT_EQ(all.front().at, 2);
  EXPECT_EQ(all.back().at, 721);
  // The sample's fields come out in the order at, queued, running, engines_busy, and a negative
  // value keeps its sign. The interval of 5 is added by the function, not taken from the samples.
  EXPECT_EQ(metrics::history_json({{7, 1, -2, 3}}),
            R"({"interval_secs":5,"samples":[{"at":7,"queued":1,"running":-2,"engines_busy":3}]})");
}

using MetricsPage = UpkeepServer;

// Values that depend on the moment (uptime, file sizes, the writer's commits) read "#".
std::string masked(const std::string& page) {
  // Group 1 takes the name with its labels, so only the value is lost: "tolvane_uptime_seconds 12"
  // becomes "tolvane_uptime_seconds #". The multiline flag lets ^ and $ match at each line; HELP
  // and TYPE lines start with "#" and stay as they are. Being static, the pattern is compiled
  // once.
  static const std::regex moving(
      "^((tolvane_uptime_seconds|tolvane_database_bytes|tolvane_wal_bytes|tolvane_store_commits_total|"
      "tolvane_store_write_queue|tolvane_store_commit_seconds_[a-z]+)(\\{[^}]*\\})?) [^\\n]*$",
      std::regex::multiline);
  return std::regex_replace(page, moving, "$1 #");
}

// The page after masking, so a new, renamed or reordered family has to be changed here too. Run
// states and engine statuses are listed even at 0, while families with nothing to report, such as
// flow runs, resources and rules, keep just their HELP and TYPE lines.
const char* kEmptyPage =
    "# HELP tolvane_info Build information.\n# TYPE tolvane_info gauge\ntolvane_info{version=\"3.3.1\"} 1\n"
    "# HELP tolvane_uptime_seconds Seconds since the server started.\n# TYPE tolvane_uptime_seconds gauge\n"
    "tolvane_uptime_seconds #\n"
    "# HELP tolvane_runs Runs by state type.\n# TYPE tolvane_runs gauge\n"
    "tolvane_runs{state=\"Cancelled\"} 0\ntolvane_runs{state=\"Cancelling\"} 0\ntolvane_runs{state=\"Completed\"} 0\n"
    "tolvane_runs{state=\"Crashed\"} 0\ntolvane_runs{state=\"Failed\"} 0\ntolvane_runs{state=\"Paused\"} 0\n"
    "tolvane_runs{state=\"Pending\"} 0\ntolvane_runs{state=\"Running\"} 0\ntolvane_runs{state=\"Scheduled\"} 0\n"
    "# HELP tolvane_flow_runs Runs by flow and state type.\n# TYPE tolvane_flow_runs gauge\n"
    "# HELP tolvane_task_runs Task runs by state type.\n# TYPE tolvane_task_runs gauge\n"
    "# HELP tolvane_active_runs Non-terminal runs held in memory.\n# TYPE tolvane_active_runs gauge\n"
    "tolvane_active_runs 0\n"
    "# HELP tolvane_queue_depth Runs waiting for an engine.\n# TYPE tolvane_queue_depth gauge\ntolvane_queue_depth 0\n"
    "# HELP tolvane_engines Engine processes by status.\n# TYPE tolvane_engines gauge\n"
    "tolvane_engines{status=\"busy\"} 0\ntolvane_engines{status=\"idle\"} 0\n"
    "# HELP tolvane_engines_max Size of the engine pool.\n# TYPE tolvane_engines_max gauge\ntolvane_engines_max 1\n"
    "# HELP tolvane_resource_total Resource totals from [resources].\n# TYPE tolvane_resource_total gauge\n"
    "# HELP tolvane_resource_used Resource units in use by running runs.\n# TYPE tolvane_resource_used gauge\n"
    "# HELP tolvane_rule_firings_total Times each rule has fired.\n# TYPE tolvane_rule_firings_total counter\n"
    "# HELP tolvane_schedules Schedules across every flow.\n# TYPE tolvane_schedules gauge\ntolvane_schedules 0\n"
    "# HELP tolvane_database_bytes Size of db.sqlite.\n# TYPE tolvane_database_bytes gauge\ntolvane_database_bytes #\n"
    "# HELP tolvane_wal_bytes Size of the write-ahead log.\n# TYPE tolvane_wal_bytes gauge\ntolvane_wal_bytes #\n"
    "# HELP tolvane_store_commits_total Writer transactions committed.\n# TYPE tolvane_store_commits_total counter\n"
    "tolvane_store_commits_total #\n"
    "# HELP tolvane_store_write_queue Writes waiting for the writer thread.\n# TYPE tolvane_store_write_queue gauge\n"
    "tolvane_store_write_queue #\n"
    "# HELP tolvane_schedule_start_delay_seconds Seconds from a run's scheduled time to its start.\n"
    "# TYPE tolvane_schedule_start_delay_seconds histogram\n"
    "tolvane_schedule_start_delay_seconds_bucket{le=\"1\"} 0\ntolvane_schedule_start_delay_seconds_bucket{le=\"5\"} 0\n"
    "tolvane_schedule_start_delay_seconds_bucket{le=\"15\"} 0\ntolvane_schedule_start_delay_seconds_bucket{le=\"60\"} 0\n"
    "tolvane_schedule_start_delay_seconds_bucket{le=\"300\"} 0\n"
    "tolvane_schedule_start_delay_seconds_bucket{le=\"900\"} 0\n"
    "tolvane_schedule_start_delay_seconds_bucket{le=\"3600\"} 0\n"
    "tolvane_schedule_start_delay_seconds_bucket{le=\"+Inf\"} 0\n"
    "tolvane_schedule_start_delay_seconds_sum 0\ntolvane_schedule_start_delay_seconds_count 0\n"
    "# HELP tolvane_resource_wait_seconds Seconds runs spent waiting for a resource.\n"
    "# TYPE tolvane_resource_wait_seconds histogram\n"
    "tolvane_resource_wait_seconds_bucket{le=\"1\"} 0\ntolvane_resource_wait_seconds_bucket{le=\"5\"} 0\n"
    "tolvane_resource_wait_seconds_bucket{le=\"15\"} 0\ntolvane_resource_wait_seconds_bucket{le=\"60\"} 0\n"
    "tolvane_resource_wait_seconds_bucket{le=\"300\"} 0\ntolvane_resource_wait_seconds_bucket{le=\"900\"} 0\n"
    "tolvane_resource_wait_seconds_bucket{le=\"3600\"} 0\ntolvane_resource_wait_seconds_bucket{le=\"+Inf\"} 0\n"
    "tolvane_resource_wait_seconds_sum 0\ntolvane_resource_wait_seconds_count 0\n"
    "# HELP tolvane_store_commit_seconds Writer commit latency.\n# TYPE tolvane_store_commit_seconds histogram\n"
    "tolvane_store_commit_seconds_bucket{le=\"0.001\"} #\ntolvane_store_commit_seconds_bucket{le=\"0.005\"} #\n"
    "tolvane_store_commit_seconds_bucket{le=\"0.01\"} #\ntolvane_store_commit_seconds_bucket{le=\"0.025\"} #\n"
    "tolvane_store_commit_seconds_bucket{le=\"0.05\"} #\ntolvane_store_commit_seconds_bucket{le=\"0.1\"} #\n"
    "tolvane_store_commit_seconds_bucket{le=\"0.5\"} #\ntolvane_store_commit_seconds_bucket{le=\"1\"} #\n"
    "tolvane_store_commit_seconds_bucket{le=\"+Inf\"} #\ntolvane_store_commit_seconds_sum #\n"
    "tolvane_store_commit_seconds_count #\n";

TEST_F(MetricsPage, EmptyServerAnswersEveryFamilyInOrder) {
  serve();
  auto r = get("/api/metrics");
  ASSERT_EQ(r.status, 200);
  // 0.0.4 is the version of the Prometheus text format, not of the server.
  EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(masked(r.body), kEmptyPage);
}

TEST_F(MetricsPage, FlowRuleAndResourceFamilies) {
  // Ten flows make text order differ from number order: "f10" sorts before "f2". The tenth also
  // has a quote in its project name, to exercise label escaping.
  for (int i = 1; i <= 10; ++i) flow("f" + std::to_string(i), i == 10 ? "q\"x" : "p");
  for (std::int64_t f : {2, 9, 10}) run(f, "Completed", 1);
  run(9, "Failed", 1);
  // The two rules share a quoted name and differ in fire count; each gets its own line, 3 and 0,
  // with no adding up.
  sql("INSERT INTO rule (external_id, name, enabled, source, spec, fire_count, created_at, updated_at) VALUES "
      "(randomblob(16), 'say \"hi\"', 1, 'ui', '{}', 3, 0, 0), (randomblob(16), 'say \"hi\"', 1, 'ui', '{}', 0, 0, 0)");
  // The version holds all three characters that need escaping, and the resources are given as b, a
  // to show that the page sorts them.
  serve([](ServeConfig& c) {
    c.version = "v\"1\\\n";
    c.resources = {{"b", 0.25}, {"a", 4}};
  });
  const std::string page = get("/api/metrics").body;
  // Returns the text from the first match of one marker up to the first match of the other.
  // Markers ending in "{" skip the HELP and TYPE lines, which have no brace after the name. EXPECT
  // is used because ASSERT needs a function returning void.
  auto section = [&](const std::string& from, const std::string& to) {
    auto a = page.find(from), b = page.find(to);
    EXPECT_NE(a, std::string::npos) << from;
    EXPECT_NE(b, std::string::npos) << to;
    return page.substr(a, b - a);
  };
  EXPECT_NE(page.find("tolvane_info{version=\"v\\\"1\\\\\\n\"} 1\n"), std::string::npos) << page;
  // Series follow the flow name as text, not the id or the project: f10 of project q"x comes
  // before f2 and f9 of p. States without runs get no line here.
  EXPECT_EQ(section("tolvane_flow_runs{", "# HELP tolvane_task_runs"),
            "tolvane_flow_runs{project=\"q\\\"x\",flow=\"f10\",state=\"Completed\"} 1\n"
            "tolvane_flow_runs{project=\"p\",flow=\"f2\",state=\"Completed\"} 1\n"
            "tolvane_flow_runs{project=\"p\",flow=\"f9\",state=\"Completed\"} 1\n"
            "tolvane_flow_runs{project=\"p\",flow=\"f9\",state=\"Failed\"} 1\n");
  // The totals by state add up all flows: f2, f9 and f10 completed once each, f9 failed once.
  // Crashed stays listed at 0 between them.
  EXPECT_NE(page.find("tolvane_runs{state=\"Completed\"} 3\ntolvane_runs{state=\"Crashed\"} 0\n"
                      "tolvane_runs{state=\"Failed\"} 1\n"),
            std::string::npos);
  // Total and used alternate for each resource, and no header stands between them, so both
  // families' headers come before the first value.
  EXPECT_EQ(section("tolvane_resource_total{", "# HELP tolvane_rule_firings_total"),
            "tolvane_resource_total{resource=\"a\"} 4\ntolvane_resource_used{resource=\"a\"} 0\n"
            "tolvane_resource_total{resource=\"b\"} 0.25\ntolvane_resource_used{resource=\"b\"} 0\n");
  EXPECT_EQ(section("tolvane_rule_firings_total{", "# HELP tolvane_schedules"),
            "tolvane_rule_firings_total{rule=\"say \\\"hi\\\"\"} 3\ntolvane_rule_firings_total{rule=\"say \\\"hi\\\"\"} 0\n");

  // Runs deleted behind the index's back (the flow gone) have no flow series.
  sql("DELETE FROM flow WHERE id = 2");
  EXPECT_EQ(get("/api/metrics").body.find("flow=\"f2\""), std::string::npos);
}

TEST_F(MetricsPage, TokenExemptionCoversThePageOnly) {
  for (bool open : {true, false}) {
    serve([&](ServeConfig& c) {
      c.token = "s3cret";
      c.metrics_public = open;
    });
    // Without a token the page opens only when metrics_public is set; the history answers 401 in
    // both rounds.
    EXPECT_EQ(get("/api/metrics").status, open ? 200 : 401);
    EXPECT_EQ(get("/api/metrics/history").status, 401);
    EXPECT_EQ(get("/api/metrics", {"Authorization: Bearer s3cret"}).status, 200);
    EXPECT_EQ(get("/api/metrics/history", {"Authorization: Bearer s3cret"}).status, 200);
    // Each round needs a server with its own configuration, so this one is stopped and released
    // before the next serve.
    server->stop();
    server.reset();
  }
}

TEST_F(MetricsPage, HistoryHoldsAPointFromTheStart) {
  serve();
  // The second path asks for an interval of 9 and still gets 5: the query string changes nothing.
  for (const char* path : {"/api/metrics/history", "/api/metrics/history?x=1&interval_secs=9"}) {
    auto r = get(path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Kept as a named object because samples and s below are references into it.
    auto v = parse(r.body).as_object();
    EXPECT_EQ(v.at("interval_secs").as_int(), 5);
    const auto& samples = v.at("samples").as_array();
    // The sampler may already have added further points, so only a minimum is required; ASSERT
    // guards the access to samples[0].
    ASSERT_GE(samples.size(), 1u);
    const auto& s = samples[0].as_object();
    EXPECT_GT(s.at("at").as_int(), 0);
    EXPECT_EQ(s.at("queued").as_int(), 0);
    EXPECT_EQ(s.at("running").as_int(), 0);
    EXPECT_EQ(s.at("engines_busy").as_int(), 0);
  }
}

}  // namespace
