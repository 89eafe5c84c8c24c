// Event and log queries: name patterns, bounds, directions, page cuts and the log level rule.
#include <gtest/gtest.h>

#include "read_fixture.hpp"

namespace {

using namespace store_test;
using tolvane_store::read::EventFilter;
using tolvane_store::read::LogFilter;
using Ids = std::vector<int64_t>;

// Checks the store's event and log queries by inserting rows with plain SQL and comparing what
// comes back, mostly as lists of row ids. The event tests run one table of filters and then probe
// page limits; the log test runs its filters one by one. Expected lists are ordered, so each
// comparison checks the sort direction as well as the selection. Events default to newest first,
// while logs come back in ascending id order.
class EventQueries : public ReadFixture {
 protected:
  // more_cols and more_vals are comma-led and must pair up in order. All text is spliced in
  // unescaped, so a single quote in an argument breaks the statement.
  int64_t event(const std::string& kind, int64_t ts, const std::string& more_cols = "",
                const std::string& more_vals = "") {
    return insert("INSERT INTO event (external_id, kind, timestamp" + more_cols +
                  ") VALUES (randomblob(16), '" + kind + "', " + std::to_string(ts) + more_vals + ")");
  }
  // A failed query is recorded as a failure and yields an empty list, so a case that wants no rows
  // cannot pass on an error.
  Ids ids(const EventFilter& f) {
    auto page = store->query_events(f);
    EXPECT_TRUE(page) << (page ? "" : page.error().message());
    Ids out;
    if (page)
      for (const auto& e : page->items) out.push_back(e.id);
    return out;
  }
};

TEST_F(EventQueries, Filters) {
  int64_t e1 = event("run.completed", 10, ", run_id, flow_id", ", 5, 2");
  int64_t e2 = event("run.failed", 20, ", resource_kind, resource_id", ", 'run', '5'");
  int64_t e3 = event("task_run.completed", 30);
  // Differs from task_run.completed only where the underscore stands. If the underscore acted as a
  // LIKE wildcard, the TASK_RUN.* case would return this row too.
  int64_t e4 = event("taskXrun.completed", 40);
  // Holds a real star: run.** loses one star and leaves the prefix run.*, which only this row
  // starts with.
  int64_t e5 = event("run.*x", 50);
  auto with = [](auto set) {
    EventFilter f;
    set(f);
    return f;
  };
  struct Case {
    const char* what;
    EventFilter filter;
    Ids want;
  };
  const Case cases[] = {
      {"empty: newest first", {}, {e5, e4, e3, e2, e1}},
      {"prefix", with([](auto& f) { f.name = "run.*"; }), {e5, e2, e1}},
      {"star alone", with([](auto& f) { f.name = "*"; }), {e5, e4, e3, e2, e1}},
      {"exact", with([](auto& f) { f.name = "run.completed"; }), {e1}},
      {"inner star is literal", with([](auto& f) { f.name = "run.*x"; }), {e5}},
      {"only the last star goes", with([](auto& f) { f.name = "run.**"; }), {e5}},
      {"underscore is literal, case ignored", with([](auto& f) { f.name = "TASK_RUN.*"; }), {e3}},
      {"percent is literal", with([](auto& f) { f.name = "task%.*"; }), {}},
      {"empty name matches none", with([](auto& f) { f.name = ""; }), {}},
      {"resource", with([](auto& f) { f.resource_kind = "run"; f.resource_id = "5"; }), {e2}},
      {"run and flow", with([](auto& f) { f.run_id = 5; f.flow_id = 2; }), {e1}},
      {"inclusive bounds", with([](auto& f) { f.after = 20; f.before = 40; }), {e4, e3, e2}},
      {"after beyond before", with([](auto& f) { f.after = 41; f.before = 40; }), {}},
      {"descending cursor", with([&](auto& f) { f.cursor = e3; }), {e2, e1}},
      {"ascending cursor", with([&](auto& f) { f.cursor = e3; f.ascending = true; }), {e4, e5}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.filter), c.want) << c.what;
}

TEST_F(EventQueries, PagesAndLimits) {
  // Timestamps run from 0 to 1104, and the count exceeds the 1000-row cap tested below.
  for (int i = 0; i < 1105; ++i) event("bulk", i);
  auto page = store->query_events({}).value();
  EXPECT_EQ(page.items.size(), 100u);
  ASSERT_TRUE(page.next_cursor);
  EXPECT_EQ(*page.next_cursor, page.items.back().id);
  EventFilter f;
  // Limits are clamped, not refused: 5000 becomes 1000 and 0 becomes 1.
  f.limit = 5000;
  EXPECT_EQ(store->query_events(f).value().items.size(), 1000u);
  f.limit = 0;
  EXPECT_EQ(store->query_events(f).value().items.size(), 1u);
  // Exactly `limit` rows: no cursor.
  f.limit = 1105;
  f.name = "bulk";
  f.after = 105;
  EXPECT_EQ(store->query_events(f).value().items.size(), 1000u);
  // The bound is inclusive, so 1095 to 1104 leaves exactly ten rows for a limit of ten.
  f.after = 1104 - 9;
  f.limit = 10;
  auto exact = store->query_events(f).value();
  EXPECT_EQ(exact.items.size(), 10u);
  EXPECT_FALSE(exact.next_cursor);
}

TEST_F(EventQueries, Logs) {
  int64_t fl = flow("p", "f");
  int64_t r = run(fl, "r");
  int64_t r2 = run(fl, "r2");
  // task is SQL text, so "NULL" stores a null and "7" a number. Every row shares timestamp 1,
  // which leaves the id to tell the order.
  auto line = [&](int64_t run_id, const std::string& task, int level, const std::string& msg) {
    return insert("INSERT INTO log (run_id, task_run_id, level, logger, timestamp, message) VALUES (" +
                  std::to_string(run_id) + ", " + task + ", " + std::to_string(level) + ", 'lg', 1, '" +
                  msg + "')");
  };
  int64_t l1 = line(r, "NULL", 10, "abc");
  int64_t l2 = line(r, "7", 40, "a_c");
  int64_t l3 = line(r2, "7", 50, "xyz");
  int64_t l4 = line(r, "NULL", 20, "100%");
  auto ids = [&](LogFilter f) {
    Ids out;
    auto got_l = store->logs(f).value().items;
    for (const auto& l : got_l) out.push_back(l.id);
    return out;
  };
  auto with = [](auto set) {
    LogFilter f;
    set(f);
    return f;
  };
  EXPECT_EQ(ids({}), (Ids{l1, l2, l3, l4}));
  EXPECT_EQ(ids(with([&](auto& f) { f.run_id = r; })), (Ids{l1, l2, l4}));
  EXPECT_EQ(ids(with([](auto& f) { f.task_run_id = 7; })), (Ids{l2, l3}));
  EXPECT_EQ(ids(with([](auto& f) { f.after_id = 0; })), (Ids{l1, l2, l3, l4}));
  EXPECT_EQ(ids(with([&](auto& f) { f.after_id = l2; })), (Ids{l3, l4}));
  EXPECT_EQ(ids(with([](auto& f) { f.min_level = 40; })), (Ids{l2, l3}));
  // Unlike in event names, the underscore is a wildcard here: a_c finds both abc and a_c, and a
  // lone percent sign finds every line.
  EXPECT_EQ(ids(with([](auto& f) { f.search = "a_c"; })), (Ids{l1, l2}));
  EXPECT_EQ(ids(with([](auto& f) { f.search = "%"; })), (Ids{l1, l2, l3, l4}));
  EXPECT_EQ(ids(with([](auto& f) { f.search = ""; })), (Ids{l1, l2, l3, l4}));
  auto page = store->logs(with([](auto& f) { f.limit = 3; })).value();
  EXPECT_EQ(page.next_cursor, l3);
  auto log = store->logs(with([&](auto& f) { f.after_id = l3; })).value().items.at(0);
  EXPECT_EQ(log.task_run_id, std::nullopt);
  EXPECT_EQ(log.level, 20);
  EXPECT_EQ(log.message, "100%");

  // A level outside the 32-bit range fails the whole read.
  line(r, "NULL", 0, "big");
  // 4294967296 is 2 to the power 32, so cutting it to 32 bits would give a plausible level 0. The
  // expected error shows that the value is range-checked instead.
  insert("UPDATE log SET level = 4294967296 WHERE message = 'big'");
  auto bad = store->logs({});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), tolvane_store::error::Kind::Sqlite);
}

}  // namespace
