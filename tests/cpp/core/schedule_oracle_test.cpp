// Driver for the comparison with independent implementations (tests/py/test_schedule_oracle.py).
// With TOLVANE_SCHEDULE_ORACLE_IN set it reads cases, one per line:
//   <kind> TAB <zone> TAB <after_micros> TAB <count> TAB <text>
// (kind "cron", "cron-and" (day_or false) or "rrule"; literal "\n" in a recurrence text separates
// its lines) and writes to TOLVANE_SCHEDULE_ORACLE_OUT one line per case: "ok" followed by the
// fire times in microseconds, or "err" and the error text. Without the variable it is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/schedule/schedule.hpp"

namespace ts = tolvane_core::schedule;

TEST(ScheduleOracle, AnswerCasesFromFile) {
  const char* in_path = std::getenv("TOLVANE_SCHEDULE_ORACLE_IN");
  const char* out_path = std::getenv("TOLVANE_SCHEDULE_ORACLE_OUT");
  if (!in_path || !out_path) GTEST_SKIP() << "run by tests/py/test_schedule_oracle.py";
  std::ifstream in(in_path);
  std::ofstream out(out_path);
  ASSERT_TRUE(in && out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, zone, after_s, count_s, text;
    std::getline(fields, kind, '\t');
    std::getline(fields, zone, '\t');
    std::getline(fields, after_s, '\t');
    std::getline(fields, count_s, '\t');
    std::getline(fields, text);
    ts::Schedule s;
    if (kind == "rrule") s.kind = ts::RRule{text, zone};
    else s.kind = ts::Cron{text, zone, kind != "cron-and"};
    auto c = s.compile();
    if (!c) {
      out << "err " << c.error().message() << "\n";
      continue;
    }
    ts::UtcDateTime t = ts::from_micros(std::stoll(after_s));
    out << "ok";
    for (int i = 0, n = std::stoi(count_s); i < n; ++i) {
      auto r = c->next_after(t);
      if (!r || !*r) break;
      out << ' ' << ts::to_micros(**r);
      t = **r;
    }
    out << "\n";
  }
}
