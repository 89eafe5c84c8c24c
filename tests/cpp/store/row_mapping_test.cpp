// Row mapping: the fallbacks for NULL and bad JSON, strict column kinds, and the small helpers.
#include <gtest/gtest.h>

#include "read_fixture.hpp"

namespace {

using namespace store_test;
namespace json = tolvane_core::json;
namespace row = tolvane_store::row;
using tolvane_core::StateType;

// Checks how stored columns become typed values. The RowJson tests hand literal text straight to
// the column parsers, while the RowMapping tests write rows with raw SQL and read them back
// through the store's getters, so that a column can hold a damaged value. Two outcomes are kept
// apart: a column that falls back to a default while the rest of its row still reads, and a column
// whose kind is wrong, which fails the whole read.
TEST(RowJson, ColumnRules) {
  EXPECT_TRUE(row::json_map(std::nullopt).empty());
  for (const char* bad : {"[]", "null", "{\"a\":", "{} x", "5"}) EXPECT_TRUE(row::json_map(bad).empty()) << bad;
  // Spaces around the document are accepted, unlike the further text after it in "{} x".
  EXPECT_EQ(row::json_map(" {\"b\":1,\"a\":2} ").size(), 2u);

  EXPECT_EQ(row::json_list("[\"a\",\"b\"]"), (std::vector<std::string>{"a", "b"}));
  for (const char* bad : {"[\"a\",1]", "{}", "[", "[\"a\"] x"}) EXPECT_TRUE(row::json_list(bad).empty()) << bad;

  // Counts must be JSON integers that fit int64_t, so 1.5, "1" and 18446744073709551615 (2^64 - 1)
  // are refused below.
  auto counts = row::json_counts("{\"Pending\":2,\"Completed\":1}");
  EXPECT_EQ(counts.at("Pending"), 2);
  EXPECT_EQ(counts.at("Completed"), 1);
  // Never a partial map.
  for (const char* bad : {"{\"a\":1,\"b\":1.5}", "{\"a\":\"1\"}", "{\"a\":18446744073709551615}", "x"})
    EXPECT_TRUE(row::json_counts(bad).empty()) << bad;
  // A repeated key is no error: the last value, 3, replaces the first.
  EXPECT_EQ(row::json_counts("{\"a\":1,\"a\":3}").at("a"), 3);

  EXPECT_TRUE(row::json_value("not json").is_null());
  EXPECT_EQ(row::json_value("[1]").size(), 1u);
}

TEST(RowJson, StateFromColumns) {
  // Without a type there is no state, even with a name and a timestamp present. The next call
  // shows that types match by exact spelling: lowercase "running" is unknown.
  EXPECT_FALSE(row::state_from_columns(std::nullopt, "x", std::nullopt, std::nullopt, 5));
  EXPECT_FALSE(row::state_from_columns("running", std::nullopt, std::nullopt, std::nullopt, 5));
  // With a known type the other columns may be missing: the name becomes the type's own, the
  // timestamp 0, and details of the wrong shape, here an array, an empty object.
  auto s = row::state_from_columns("Failed", std::nullopt, std::nullopt, "[]", std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, StateType::Failed);
  EXPECT_EQ(s->name, "Failed");
  EXPECT_EQ(s->timestamp, 0);
  EXPECT_TRUE(s->details.empty());
  auto named = row::state_from_columns("Completed", "Whatever", "m", "{\"k\":1}", 7);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "Whatever");
  EXPECT_EQ(named->message, "m");
  EXPECT_EQ(named->details.size(), 1u);
  EXPECT_EQ(named->timestamp, 7);
}

TEST(RowJson, ChainJson) {
  std::vector<int64_t> ids{3, 17, -2};
  EXPECT_EQ(tolvane_store::read::chain_json(ids), "[3,17,-2]");
  std::vector<int64_t> one{42};
  EXPECT_EQ(tolvane_store::read::chain_json(one), "[42]");
}

// The class name is the suite name for TEST_F, so an empty subclass is enough to group the tests
// that need a store.
class RowMapping : public ReadFixture {};

TEST_F(RowMapping, RunFallbacksAndCounts) {
  int64_t f = flow("p", "etl");
  // No state, damaged JSON columns, a counter beyond 32 bits.
  int64_t a = run(f, "a", ", parameters, tags, attributes, failure_count, state_name",
                  ", '[1]', '[\"x\",2]', '{bad', 4294967297, 'Ignored'");
  // An unknown state type reads as the Scheduled default too.
  int64_t b = run(f, "b", ", state_type, state_name, state_timestamp", ", 'running', 'Running', 9");
  task_run(b, "t-0");
  task_run(b, "t-1");
  task_run(b, "t-2", ", state_type", ", 'Completed'");

  auto ra = store->get_run(a);
  ASSERT_TRUE(ra && *ra) << (ra ? "" : ra.error().message());
  const auto& r = **ra;
  EXPECT_EQ(r.state.type, StateType::Scheduled);
  // The stored name 'Ignored' is dropped: without a known state type the whole default state is
  // used, name included.
  EXPECT_EQ(r.state.name, "Scheduled");
  EXPECT_FALSE(r.state.message);
  EXPECT_EQ(r.state.timestamp, 0);
  EXPECT_TRUE(r.parameters.empty());
  EXPECT_TRUE(r.tags.empty());
  EXPECT_TRUE(r.attributes.empty());
  // 4294967297 is 2^32 + 1, and only its low 32 bits are kept, which leaves 1.
  EXPECT_EQ(r.failure_count, 1u);
  EXPECT_TRUE(r.task_counts.empty());
  EXPECT_EQ(r.group, "p");  // no declared group: the project
  EXPECT_EQ(r.flow_name, "etl");

  auto rb = store->get_run(b);
  ASSERT_TRUE(rb && *rb);
  EXPECT_EQ((*rb)->state.type, StateType::Scheduled);
  EXPECT_EQ((*rb)->state.timestamp, 0);
  // t-0 and t-1 were stored without a state type and are counted as Pending.
  EXPECT_EQ((*rb)->task_counts, (std::map<std::string, int64_t, std::less<>>{{"Completed", 1}, {"Pending", 2}}));

  // A missing row is a successful read of nothing, not an error; value() would throw on an error.
  EXPECT_EQ(store->get_run(9999).value(), std::nullopt);
}

TEST_F(RowMapping, TaskRunFlowRuleEventArtifact) {
  int64_t f = flow("p", "etl");
  int64_t r = run(f, "r");
  int64_t t = task_run(r, "t-0", ", parents", ", '[\"0190a0b0-0000-7000-8000-000000000001\",\"bad\"]'");
  auto tr = store->get_task_run(t).value();
  ASSERT_TRUE(tr);
  // A task run without a state type defaults to Pending, where a run defaults to Scheduled.
  EXPECT_EQ(tr->state.type, StateType::Pending);
  EXPECT_EQ(tr->state.name, "Pending");
  EXPECT_TRUE(tr->parents.empty());  // never a partial list
  EXPECT_EQ(tr->run_name, "r");

  auto fl = store->get_flow(f).value();
  ASSERT_TRUE(fl);
  EXPECT_FALSE(fl->group);
  EXPECT_FALSE(fl->live);

  int64_t rule = insert(
      "INSERT INTO rule (external_id, name, enabled, spec, created_at, updated_at) VALUES "
      "(randomblob(16), 'r1', 2, '{damaged', 1, 2)");
  auto rr = store->get_rule(rule).value();
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->spec, tolvane_core::RuleSpec{});

  int64_t ev = insert(
      "INSERT INTO event (external_id, kind, timestamp, related) VALUES (randomblob(16), 'k', 3, '[{\"kind\":1}]')");
  auto e = store->get_event(ev).value();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, e->seq);
  // The entry's kind is a number where text is needed, and that empties the list without failing
  // the event's read.
  EXPECT_TRUE(e->related.empty());
  EXPECT_EQ(e->resource.kind, "custom");

  int64_t art = insert(
      "INSERT INTO artifact (external_id, run_id, kind, data, created_at, updated_at) VALUES "
      "(randomblob(16), " + std::to_string(r) + ", 'table', 'not json', 1, 2)");
  auto a = store->get_artifact(art).value();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->data.is_null());
  EXPECT_EQ(a->kind, "table");
  insert("DELETE FROM artifact");
  EXPECT_EQ(store->get_artifact(art).value(), std::nullopt);
}

TEST_F(RowMapping, ExternalIdAndStrictKinds) {
  int64_t f = flow("p", "etl");
  int64_t r = run(f, "r");
  // Still a BLOB, but one byte short of the 16 an id takes: a wrong length is replaced, while a
  // wrong column kind fails the read further down.
  insert("UPDATE run SET external_id = zeroblob(15) WHERE id = " + std::to_string(r));
  auto one = store->get_run(r).value();
  auto two = store->get_run(r).value();
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->external_id, two->external_id);  // a fresh id on every read

  // A TEXT external id, a TEXT counter and text that is not UTF-8 all fail the read.
  for (const char* change : {"external_id = 'abc'", "failure_count = 'x'", "name = CAST(x'ff' AS TEXT)"}) {
    // The row is created readable and then broken by a single UPDATE, so the changed column is the
    // one reason its read can fail.
    int64_t bad = run(f, "bad");
    insert(std::string("UPDATE run SET ") + change + " WHERE id = " + std::to_string(bad));
    auto got = store->get_run(bad);
    ASSERT_FALSE(got) << change;
    EXPECT_EQ(got.error().kind(), tolvane_store::error::Kind::Sqlite) << change;
    insert("DELETE FROM run WHERE id = " + std::to_string(bad));
  }
}

}  // namespace
