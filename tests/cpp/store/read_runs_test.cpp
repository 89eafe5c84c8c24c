// The run list: conditions, sorts, keyset cursors and pages on a fixture database.
#include <gtest/gtest.h>

#include <set>

#include "core/time.hpp"
#include "read_fixture.hpp"

namespace {

using namespace store_test;
using tolvane_store::read::ListRunsFilter;
using tolvane_store::read::Query;
using Ids = std::vector<int64_t>;

class RunList : public ReadFixture {
 protected:
  // The base fixture is set up before any row is inserted. Many columns stay unset in the six
  // runs, so the cases also show how missing values filter and sort.
  void SetUp() override {
    ReadFixture::SetUp();
    const int64_t now = tolvane_core::now_micros();
    const std::string recent = std::to_string(now - 1'000'000);
    // Forty days back lies outside the 30-day window that a params filter brings, so r5 is found
    // by region=eu only once start_after is given. r4 has no start_time and still passes the
    // window.
    const std::string old = std::to_string(now - 40LL * 86'400'000'000);
    etl = flow("acme", "etl", "'nightly'");
    load = flow("acme", "load");
    other = flow("zeta", "etl");
    // ids 1..6
    r1 = run(etl, "nightly-etl", ", parameters, tags, state_type, start_time, total_run_time",
             ", '{\"region\":\"eu\",\"n\":5}', '[\"a\",\"q\\\"t\"]', 'Completed', " + recent + ", 30");
    r2 = run(etl, "abc", ", parameters, tags, state_type, state_name, start_time, total_run_time",
             ", '{\"region\":\"us\"}', '[\"ab\"]', 'Scheduled', 'Late', " + old + ", 10");
    r3 = run(load, "a_c", ", attributes, state_type, schedule_id, scheduled_time, total_run_time",
             ", '{\"team\":\"data\"}', 'Running', 7, 500, 20", now - 2'000'000);
    r4 = run(other, "zzz", ", parameters, backfill_id, scheduled_time", ", '{\"region\":\"eu\"}', 3, 100", now - 3'000'000);
    r5 = run(load, "old-eu", ", parameters, start_time", ", '{\"region\":\"eu\"}', " + old);
    r6 = run(etl, "ETL", ", state_type, scheduled_time", ", 'Completed', 300", now);
  }

  // A failed read gives an empty list, which is also the expected result of some cases, so the
  // error is recorded as a test failure of its own.
  Ids ids(const ListRunsFilter& f) {
    auto page = store->list_runs(f);
    EXPECT_TRUE(page) << (page ? "" : page.error().message());
    Ids out;
    if (page)
      for (const auto& r : page->items) out.push_back(r.id);
    return out;
  }

  int64_t etl = 0, load = 0, other = 0;
  int64_t r1 = 0, r2 = 0, r3 = 0, r4 = 0, r5 = 0, r6 = 0;
};

TEST_F(RunList, ConditionsAndSorts) {
  // Each setter gets a fresh default filter, so no case inherits conditions from another.
  auto with = [](auto set) {
    ListRunsFilter f;
    set(f);
    return f;
  };
  struct Case {
    const char* what;
    ListRunsFilter filter;
    Ids want;
  };
  // Expected ids are in result order, so each row checks sorting too. The etl flow of acme
  // declares the group nightly and so drops out of group acme, which leaves r5 and r3 of load. As
  // a wildcard, a_c also finds abc. Under duration_desc the runs without a duration come last: 30,
  // 20, 10, then r6 and r5 by descending id. Under name_asc ETL precedes abc, as uppercase bytes
  // sort first. With scheduled_after set, runs without a scheduled_time drop out, and
  // scheduled_asc gives 100, 300, 500.
  const Case cases[] = {
      {"empty: newest first", {}, {r6, r5, r4, r3, r2, r1}},
      {"project", with([](auto& f) { f.project = "zeta"; }), {r4}},
      {"group declared", with([](auto& f) { f.group = "nightly"; }), {r6, r2, r1}},
      {"group falls back to project", with([](auto& f) { f.group = "acme"; }), {r5, r3}},
      {"flow name in any project", with([](auto& f) { f.flow = "etl"; }), {r6, r4, r2, r1}},
      {"flow id", with([&](auto& f) { f.flow_id = load; }), {r5, r3}},
      {"state type exact", with([](auto& f) { f.state_type = "Completed"; }), {r6, r1}},
      {"state type is case-sensitive", with([](auto& f) { f.state_type = "completed"; }), {}},
      {"state name", with([](auto& f) { f.state_name = "Late"; }), {r2}},
      {"name contains, case-insensitive", with([](auto& f) { f.name = "etl"; }), {r6, r1}},
      {"name wildcard _", with([](auto& f) { f.name = "a_c"; }), {r3, r2}},
      {"literal name: _ matches itself", with([](auto& f) { f.name = "a_c"; f.name_literal = true; }), {r3}},
      {"literal name: % matches itself", with([](auto& f) { f.name = "%"; f.name_literal = true; }), {}},
      {"whole tags only", with([](auto& f) { f.tags = {"a"}; }), {r1}},
      {"tag with a quote", with([](auto& f) { f.tags = {"q\"t"}; }), {r1}},
      {"every tag", with([](auto& f) { f.tags = {"a", "ab"}; }), {}},
      {"params with 30-day window", with([](auto& f) { f.params = {" region = eu "}; }), {r4, r1}},
      {"numbers compare as text", with([](auto& f) { f.params = {"n=5"}; }), {r1}},
      {"start_after replaces the window",
       with([](auto& f) { f.params = {"region=eu"}; f.start_after = 0; }), {r5, r4, r1}},
      {"start_before keeps the window",
       with([](auto& f) { f.params = {"region=eu"}; f.start_before = INT64_MAX; }), {r4, r1}},
      {"unusable pairs add nothing", with([](auto& f) { f.params = {"a.b=1", "=x", "novalue"}; }),
       {r6, r5, r4, r3, r2, r1}},
      {"every pair", with([](auto& f) { f.params = {"region=eu", "n=5"}; }), {r1}},
      {"a missing member fails its pair", with([](auto& f) { f.params = {"region=eu", "absent=x"}; }), {}},
      {"one key twice must match both", with([](auto& f) { f.params = {"region=eu", "region=us"}; }), {}},
      {"attributes", with([](auto& f) { f.attributes = {"team=data"}; }), {r3}},
      {"params and attributes together",
       with([](auto& f) { f.params = {"region=eu"}; f.attributes = {"team=data"}; }), {}},
      {"schedule", with([](auto& f) { f.schedule_id = 7; }), {r3}},
      {"backfill", with([](auto& f) { f.backfill_id = 3; }), {r4}},
      {"scheduled after, inclusive", with([](auto& f) { f.scheduled_after = 300; }), {r6, r3}},
      {"created_asc", with([](auto& f) { f.sort = "created_asc"; }), {r1, r2, r3, r4, r5, r6}},
      {"unknown sort is created_desc", with([](auto& f) { f.sort = "CREATED_ASC"; }),
       {r6, r5, r4, r3, r2, r1}},
      {"scheduled_asc", with([](auto& f) { f.sort = "scheduled_asc"; f.scheduled_after = 0; }),
       {r4, r6, r3}},
      {"duration_desc", with([](auto& f) { f.sort = "duration_desc"; f.project = "acme"; }),
       {r1, r3, r2, r6, r5}},
      {"name_asc ties by id desc", with([](auto& f) { f.sort = "name_asc"; f.flow = "etl"; }),
       {r6, r2, r1, r4}},
      {"start_asc", with([&](auto& f) { f.sort = "start_asc"; f.flow_id = etl; }), {r2, r1, r6}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.filter), c.want) << c.what;
}

TEST_F(RunList, PageSizeAndCursor) {
  // With the six fixture runs this makes 66 matches, more than the default page of 50 and fewer
  // than the maximum of 500, so the sizes below can be told apart.
  for (int i = 0; i < 60; ++i) run(load, "bulk");
  ListRunsFilter f;
  EXPECT_EQ(ids(f).size(), 50u);
  f.limit = 0;
  EXPECT_EQ(ids(f).size(), 1u);
  f.limit = 501;
  EXPECT_EQ(ids(f).size(), 66u);  // all of them, fewer than 500

  // Exactly `limit` matches: a full page and no cursor; one more gives a cursor to the rest.
  ListRunsFilter g;
  g.flow_id = etl;
  g.limit = 3;
  auto page = store->list_runs(g).value();
  EXPECT_EQ(page.items.size(), 3u);
  EXPECT_FALSE(page.next_cursor);
  // The three matches are r6, r2 and r1. A page of two ends at r2, whose id becomes the cursor,
  // and the next page starts strictly after it, at r1.
  g.limit = 2;
  page = store->list_runs(g).value();
  ASSERT_EQ(page.next_cursor, r2);
  g.cursor = page.next_cursor;
  page = store->list_runs(g).value();
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].id, r1);
  EXPECT_FALSE(page.next_cursor);

  // Sorts without a cursor comparison ignore the cursor and never give one.
  ListRunsFilter s;
  s.sort = "start_desc";
  s.limit = 2;
  s.cursor = 3;
  auto first = store->list_runs(s).value();
  EXPECT_EQ(first.items.size(), 2u);
  EXPECT_FALSE(first.next_cursor);
  // The same request without a cursor must give an equal page, which shows that the cursor changed
  // nothing.
  s.cursor.reset();
  EXPECT_EQ(store->list_runs(s).value(), first);
}

// Rows inserted and deleted between pages: id-keyset pages show every surviving row exactly once.
TEST_F(RunList, PagingWhileRowsChange) {
  for (int i = 0; i < 20; ++i) run(load, "page");
  auto all_ids = [&](bool asc) {
    ListRunsFilter all;
    all.flow_id = load;
    all.limit = 500;
    if (asc) all.sort = "created_asc";
    return ids(all);
  };
  for (bool asc : {false, true}) {
    // Used only for the descending pass: later arrivals lie behind the cursor there, so the runs
    // to be seen are this list minus the deleted ones.
    const Ids before = all_ids(asc);
    ListRunsFilter f;
    f.flow_id = load;
    f.sort = asc ? "created_asc" : "created_desc";
    f.limit = 4;
    std::set<int64_t> deleted;
    Ids seen;
    for (int pages = 0;; ++pages) {
      // A cursor that stopped advancing would loop forever without this limit. Normally few rounds
      // are needed: ascending, each one reads four runs, adds one and deletes one, so the unseen
      // rest shrinks by four.
      ASSERT_LT(pages, 100);
      auto page = store->list_runs(f).value();
      for (const auto& r : page.items) seen.push_back(r.id);
      if (!page.next_cursor) break;
      f.cursor = page.next_cursor;
      // Between pages a run arrives and the next unseen one is deleted.
      run(load, "late");
      // This peek starts at the new cursor, and its rows are not added to seen. Its first row is
      // the one the next page would have begun with; deleting it would make paging by row count
      // slip, while paging by id goes on correctly.
      auto rest = store->list_runs(f).value();
      if (!rest.items.empty()) {
        deleted.insert(rest.items.front().id);
        insert("DELETE FROM run WHERE id = " + std::to_string(rest.items.front().id));
      }
    }
    Ids want;
    if (asc) {
      want = all_ids(true);  // later arrivals lie ahead of the cursor and are seen too
    } else {
      for (int64_t id : before)
        if (!deleted.count(id)) want.push_back(id);
    }
    EXPECT_EQ(seen, want) << f.sort.value();
    // Clears the arrivals, so the ascending pass starts with only the earlier runs that are left.
    insert("DELETE FROM run WHERE name = 'late'");
  }
}

// Request text that reaches SQL: only pair keys of [A-Za-z0-9_] are written into the statement.
TEST_F(RunList, PairKeysNeverReachSqlUnchecked) {
  const char* hostile[] = {"x') OR 1=1 --", "a'b", "a b", "region;DROP TABLE run", "é", "$.x", "a-b"};
  for (const char* key : hostile) {
    ListRunsFilter f;
    f.params = {std::string(key) + "=eu"};
    EXPECT_EQ(ids(f).size(), 6u) << key;  // skipped: no condition, no window
  }
  Query q;
  const std::pair<std::string, std::string> bad[] = {{"x') OR 1=1 --", "v"}};
  // The return value counts the pairs used; when it is 0, no condition may have been added.
  EXPECT_EQ(q.push_json_members("parameters", bad), 0);
  EXPECT_TRUE(q.conditions().empty());
  const std::pair<std::string, std::string> good[] = {{"x') OR 1=1 --", "v"}, {"9lives", "v"}};
  // One of the two pairs survives. A key may begin with a digit here, which valid_param_key
  // refuses.
  EXPECT_EQ(q.push_json_members("parameters", good), 1);
  q.push("level >= ?", int64_t{40});
  q.push("message LIKE ?", std::string("%a%"));
  // IS NOT treats NULL as a value, so a run that lacks the member counts as a mismatch and fails
  // the pair; with an ordinary inequality the NULL result would let it pass. The cast to text lets
  // the number 5 match "5". The plain ? marks of the later pushes are numbered on from ?1.
  EXPECT_EQ(q.where().view(),
            "WHERE NOT EXISTS (SELECT 1 FROM json_each(?1) AS m WHERE CAST(json_extract(r.parameters, "
            "json_extract(m.value, '$[0]')) AS TEXT) IS NOT json_extract(m.value, '$[1]')) AND level >= ?2 AND "
            "message LIKE ?3");
  ASSERT_EQ(q.params().size(), 3u);
  // The pairs travel as one bound JSON array of path and value, so their number does not change
  // the SQL text.
  EXPECT_EQ(std::get<std::string>(q.params()[0]), R"([["$.9lives","v"]])");
  EXPECT_EQ(ids([] { ListRunsFilter f; f.params = {"9lives=1"}; return f; }()).size(), 0u);
  // The table is still there and whole.
  EXPECT_EQ(ids({}).size(), 6u);
}

// A thousand tags or pairs make one condition each, not a thousand: the statement stays the same
// size and the read answers as for a few.
TEST_F(RunList, ManyTagsAndPairsMakeOneConditionEach) {
  ListRunsFilter tags;
  // SQLite limits the depth of an expression, to 1000 by default, which a chain of one ANDed
  // condition per tag would reach.
  for (int i = 0; i < 1000; ++i) tags.tags.push_back("a");
  EXPECT_EQ(ids(tags), (Ids{r1}));
  // A single unmatched entry at the very end must still empty the result, so the list may not be
  // cut short.
  tags.tags.push_back("missing");
  EXPECT_EQ(ids(tags), Ids{});

  ListRunsFilter pairs;
  for (int i = 0; i < 1000; ++i) pairs.params.push_back("region=eu");
  for (int i = 0; i < 1000; ++i) pairs.attributes.push_back("team=data");
  // Lifts the 30-day window; otherwise r5 would be missing from the second result below.
  pairs.start_after = 0;
  EXPECT_EQ(ids(pairs), Ids{});
  pairs.attributes.clear();
  EXPECT_EQ(ids(pairs), (Ids{r5, r4, r1}));
  pairs.params.push_back("n=5");
  EXPECT_EQ(ids(pairs), (Ids{r1}));
}

// Limits and keys vary the statement text; the per-connection statement cache stays bounded.
TEST_F(RunList, StatementCacheIsBounded) {
  for (uint64_t limit = 1; limit <= 200; ++limit) {
    ListRunsFilter f;
    f.limit = limit;
    f.params = {"k" + std::to_string(limit) + "=v"};
    ASSERT_TRUE(store->list_runs(f));
  }
  auto prepared = store->with_reader([](tolvane_store::Connection& c)
                                         -> std::expected<int, tolvane_store::StoreError> {
    int n = 0;
    // A null second argument asks SQLite for the connection's first statement and each later call
    // gives the next, so n counts the statements still prepared on this one connection.
    for (sqlite3_stmt* s = sqlite3_next_stmt(c.handle(), nullptr); s; s = sqlite3_next_stmt(c.handle(), s)) ++n;
    return n;
  });
  ASSERT_TRUE(prepared);
  EXPECT_LE(*prepared, 16);
}

}  // namespace
