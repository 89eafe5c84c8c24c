// Throughput of fire-time queries: cron and recurrence next_after, with the Python oracles
// (croniter, dateutil's rrule) measured in the same run for comparison.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/schedule/schedule.hpp"

namespace ts = tolvane_core::schedule;

namespace {

// Unwraps the compile result. A spec that does not compile prints its error and aborts, so a
// broken schedule cannot be timed by mistake.
ts::Compiled compiled(const ts::Schedule& s) {
  auto c = s.compile();
  if (!c) {
    std::fprintf(stderr, "bench: %s\n", c.error().message().c_str());
    std::abort();
  }
  return *c;
}

// Feeds each answer back as the next `after`, as the scheduler's loops do.
double walk(const ts::Compiled& c, int64_t n, ts::UtcDateTime start) {
  ts::UtcDateTime t = start;
  for (int64_t i = 0; i < n; ++i) {
    auto r = c.next_after(t);
    if (!r || !*r) {
      // An error or an empty answer sends the walk back to the start and still counts as one of
      // the n queries, so a schedule that runs out does not shorten the measurement.
      t = start;
      continue;
    }
    t = **r;
  }
  // Each answer depends on the one before, so returning the last one to a caller that keeps it
  // alive stops the whole chain from being optimised away.
  return static_cast<double>(t.secs);
}

const ts::UtcDateTime kStart = ts::from_micros(1'735'689'600'000'000);  // 2025-01-01T00:00:00Z

// Gives 12 times an hour over nine hours, 108 per weekday, so 1,000 queries cover a little over
// nine weekdays with the night and weekend gaps between them.
const ts::Schedule kCronUtc{ts::Cron{"*/5 9-17 * * MON-FRI", std::string("UTC"), true}};
// 02:30 does not exist in Berlin on the spring change and occurs twice on the autumn one. A walk
// of 1,000 daily answers spans more than two years, so it meets both.
const ts::Schedule kCronBerlin{ts::Cron{"30 2 * * *", std::string("Europe/Berlin"), true}};
const ts::Schedule kRRuleDaily{ts::RRule{"DTSTART;TZID=Europe/Berlin:20250101T090000\nRRULE:FREQ=DAILY", std::nullopt}};
const ts::Schedule kRRuleMonthly{
    ts::RRule{"DTSTART;TZID=America/New_York:20250101T090000\nRRULE:FREQ=MONTHLY;BYDAY=-1FR", std::nullopt}};
// BYHOUR keeps 12 quarter-hours a day, 09:00 to 11:45, and filters out the other 84, so one query
// in twelve has to cross a long run of rejected slots.
const ts::Schedule kRRuleMinutely{
    ts::RRule{"DTSTART:20250101T000000Z\nRRULE:FREQ=MINUTELY;INTERVAL=15;BYHOUR=9,10,11", std::nullopt}};

// Compiles once before the timed loop, so the figures hold query time only. Each iteration repeats
// the same 1,000 queries from kStart, and counting them as items makes the reported rate queries
// per second.
void bench(benchmark::State& state, const ts::Schedule* s) {
  const ts::Compiled c = compiled(*s);
  for (auto _ : state) benchmark::DoNotOptimize(walk(c, 1000, kStart));
  state.SetItemsProcessed(state.iterations() * 1000);
}

BENCHMARK_CAPTURE(bench, cron_utc, &kCronUtc);
BENCHMARK_CAPTURE(bench, cron_berlin, &kCronBerlin);
BENCHMARK_CAPTURE(bench, rrule_daily, &kRRuleDaily);
BENCHMARK_CAPTURE(bench, rrule_monthly_last_friday, &kRRuleMonthly);
BENCHMARK_CAPTURE(bench, rrule_minutely, &kRRuleMinutely);

// Asks the Schedule itself instead of a Compiled kept between iterations. The same instant is
// asked each time, so one iteration is one query, against 1,000 in `bench`.
void bench_compile_and_query(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kRRuleDaily.next_after(kStart));
}
BENCHMARK(bench_compile_and_query);

// Times a single walk of 20,000 queries, with the compilation done before the clock starts.
double ours_us_per_op(const ts::Schedule& s) {
  const ts::Compiled c = compiled(s);
  const int64_t n = 20000;
  const auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(walk(c, n, kStart));
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / n;
}

// Runs a Python one-liner that prints microseconds per query; negative when it cannot run.
double python_us_per_op(const std::string& code) {
  // The code sits inside single quotes for the shell, so it may contain double quotes and newlines
  // but no single quote.
  const std::string cmd = "/usr/bin/python3 -c '" + code + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  double v = -1;
  // A missing interpreter or module prints nothing on stdout, so no number is read and the answer
  // stays -1, which `compare` reports as not available.
  if (std::fscanf(p, "%lf", &v) != 1) v = -1;
  ::pclose(p);
  return v;
}

void compare(const char* what, const ts::Schedule& s, const std::string& py) {
  const double ours = ours_us_per_op(s);
  const double theirs = python_us_per_op(py);
  // The ratio is their time over ours: 10 us against 0.5 us prints 20.0x.
  if (theirs > 0)
    std::printf("%-28s ours %8.3f us/query   python oracle %8.3f us/query   ratio %6.1fx\n", what, ours, theirs,
                theirs / ours);
  else
    std::printf("%-28s ours %8.3f us/query   (python oracle not available)\n", what, ours);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nnext_after fed back in a loop, against the Python oracles on this machine:\n");
  // Each script divides by its own n, so its smaller query count still compares with our 20,000
  // per query.
  compare("cron */5 9-17 * * MON-FRI", kCronUtc,
          "import time,datetime as d;from croniter import croniter;"
          "it=croniter(\"*/5 9-17 * * MON-FRI\",d.datetime(2025,1,1,tzinfo=d.timezone.utc));n=5000;t=time.perf_counter();"
          "[it.get_next(d.datetime) for _ in range(n)];print((time.perf_counter()-t)/n*1e6)");
  compare("cron 30 2 * * * Berlin", kCronBerlin,
          "import time,datetime as d;from zoneinfo import ZoneInfo;from croniter import croniter;"
          "it=croniter(\"30 2 * * *\",d.datetime(2025,1,1,tzinfo=ZoneInfo(\"Europe/Berlin\")));n=2000;t=time.perf_counter();"
          "[it.get_next(d.datetime) for _ in range(n)];print((time.perf_counter()-t)/n*1e6)");
  // The doubled backslash leaves an escape for Python to turn into the line break inside the rule
  // text. The plain newlines after it are real ones, needed because a `for` statement cannot
  // follow a semicolon on the same line.
  compare("rrule daily Berlin", kRRuleDaily,
          "import time,datetime as d;from zoneinfo import ZoneInfo;from dateutil.rrule import rrulestr;"
          "r=rrulestr(\"DTSTART;TZID=Europe/Berlin:20250101T090000\\nRRULE:FREQ=DAILY\",tzids=ZoneInfo,forceset=True);"
          "x=d.datetime(2025,1,1,tzinfo=d.timezone.utc);n=300;t=time.perf_counter()\n"
          "for _ in range(n): x=r.after(x)\n"
          "print((time.perf_counter()-t)/n*1e6)");
  compare("rrule monthly last Friday", kRRuleMonthly,
          "import time,datetime as d;from zoneinfo import ZoneInfo;from dateutil.rrule import rrulestr;"
          "r=rrulestr(\"DTSTART;TZID=America/New_York:20250101T090000\\nRRULE:FREQ=MONTHLY;BYDAY=-1FR\",tzids=ZoneInfo,forceset=True);"
          "x=d.datetime(2025,1,1,tzinfo=d.timezone.utc);n=100;t=time.perf_counter()\n"
          "for _ in range(n): x=r.after(x)\n"
          "print((time.perf_counter()-t)/n*1e6)");
  return 0;
}
