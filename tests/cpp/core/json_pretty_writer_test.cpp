// The sorted writer gives, byte for byte, the text of the value tree the same calls build: indented,
// indented and escaped as the inside of a string literal, and compact.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/model/event.hpp"
#include "core/model/run.hpp"
#include "core/model/task_run.hpp"

namespace json = tolvane_core::json;

namespace {

// Feeds `fn` to both paths and checks the text form and the string-body form against the tree.
template <class F>
void expect_same_as_tree(const F& fn, const std::string& what) {
  const json::Value tree = json::build_value([&](json::ValueBuilder& b) { fn(b); });
  const std::string want = json::to_pretty_string(tree);
  EXPECT_EQ(json::write_pretty([&](json::PrettyWriter& w) { fn(w); }), want) << what;
  EXPECT_EQ(json::write_sorted([&](json::PrettyWriter& w) { fn(w); }), json::to_string(tree)) << what << " (compact)";
  std::string body = "<";
  json::PrettyWriter w(body, json::PrettyWriter::Form::StringBody);
  fn(w);
  const std::string quoted = json::quoted(want);
  EXPECT_EQ(body, "<" + quoted.substr(1, quoted.size() - 2)) << what;
}

json::Object object_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->as_object() : json::Object{};
}

tolvane_core::Run sample_run(std::int64_t id) {
  tolvane_core::Run r;
  r.id = id;
  r.flow_id = 7;
  r.flow_name = "daily";
  r.project = "bench";
  r.group = "bench";
  r.name = "run-" + std::to_string(id);
  r.created_by = "mcp:test";
  r.state = tolvane_core::State::make(tolvane_core::StateType::Completed);
  r.state.timestamp = 1'700'000'000'000'000 + id;
  return r;
}

TEST(PrettyWriter, RecordsWriteAsTheirValueTreesDo) {
  tolvane_core::Run plain = sample_run(1);

  tolvane_core::Run full = sample_run(2);
  full.name = "quote \" backslash \\ newline \n tab \t bell \x07 nul " + std::string(1, '\0') + " utf-8 \xc3\xa9";
  full.parameters = object_of(
      R"({"z":{"deep":[1,{"b":2,"a":[]}],"empty":{}},"a":1.5,"m":null,"n":-9223372036854775808,"u":18446744073709551615,"s":"x\"y"})");
  full.tags = {"b", "a", "\"quoted\""};
  full.attributes = object_of(R"({"owner":"ops","nested":{"k":"\u0001"}})");
  full.state = tolvane_core::State::from_parts(tolvane_core::StateType::Failed, "Crashed\\again", "line 1\nline 2",
                                               object_of(R"({"traceback":"a\nb","code":3})"));
  full.start_time = 10;
  full.end_time = 20;
  full.total_run_time = 10;
  full.engine_pid = 4321;
  full.engine_id = "engine-1";
  full.schedule_id = 3;
  full.parent_run_id = 1;
  full.backfill_id = 2;
  full.task_counts = {{"Completed", 3}, {"Failed", 1}};
  full.unique_key = "";
  full.host = "server";
  full.processor = 0;
  full.source_hash = "abc";

  const std::vector<tolvane_core::Run> runs = {plain, full, sample_run(3)};
  const std::optional<std::int64_t> none, cursor = 42;

  // A tool answer's shape: a cursor and a list of records, keys written out of order.
  auto page = [&](const auto& items, const std::optional<std::int64_t>& next) {
    return [&items, &next](auto& s) {
      s.begin_object();
      s.field("runs", items);
      s.field("next_cursor", next);
      s.end_object();
    };
  };
  expect_same_as_tree(page(runs, none), "three runs, no cursor");
  expect_same_as_tree(page(runs, cursor), "three runs and a cursor");
  expect_same_as_tree(page(std::vector<tolvane_core::Run>{}, none), "no runs");
  expect_same_as_tree([&](auto& s) { s.value(full); }, "one run at the top");

  // The live stream's other records: a recorded event and a task run.
  tolvane_core::Event ev;
  ev.id = 9;
  ev.seq = 12;
  ev.name = "run.completed";
  ev.occurred = 1'700'000'000'000'000;
  ev.resource = {"run", "5", "run-5"};
  ev.related = {{"flow", "7", "daily"}, {"tag", "b\"q", ""}};
  ev.run_id = 5;
  ev.payload = object_of(R"({"state":{"type":"Completed"},"attempt":1,"a":[{"z":1,"y":2}]})");
  expect_same_as_tree([&](auto& s) { s.value(ev); }, "an event");
  tolvane_core::TaskRun tr;
  tr.id = 3;
  tr.run_id = 5;
  tr.name = "extract";
  tr.task_key = "extract";
  tr.dynamic_key = "extract-0";
  tr.state = tolvane_core::State::make(tolvane_core::StateType::Running);
  tr.start_time = 11;
  tr.parents = {tolvane_core::Id{}};
  tr.result_ref = "ref";
  expect_same_as_tree([&](auto& s) { s.value(tr); }, "a task run");
}

TEST(PrettyWriter, SortsRepeatedKeysScalarsAndContentLikeTheTree) {
  expect_same_as_tree(
      [](auto& s) {
        s.begin_object();
        s.field("b", 1);
        s.field("a", 2);
        s.field("b", 3);
        s.field("c", std::vector<int>{});
        s.end_object();
      },
      "a repeated key keeps its last value in its sorted place");
  expect_same_as_tree(
      [](auto& s) {
        s.begin_object();
        s.field("\xc3\xa9", 1);
        s.field("Z", 2);
        s.field("ab", 4);
        s.field("a", 3);
        s.field("a b", 5);
        s.field("", 6);
        s.end_object();
      },
      "keys in byte order");
  expect_same_as_tree(
      [](auto& s) {
        s.begin_array();
        s.begin_object();
        s.field("y", 1);
        s.key("x");
        s.begin_object();
        s.field("q", false);
        s.field("p", nullptr);
        s.end_object();
        s.end_object();
        s.begin_array();
        s.end_array();
        s.begin_object();
        s.end_object();
        s.end_array();
      },
      "objects out of order inside arrays, empty containers");
  expect_same_as_tree(
      [](auto& s) {
        // Objects of one size in different key orders, one with a repeated key: an order that
        // sorted an earlier object must not be taken for a later one it does not sort.
        const std::vector<std::vector<std::string>> objects = {
            {"b", "a", "c"}, {"b", "a", "c"}, {"z", "y", "x"}, {"b", "a", "b"}, {"b", "a", "c"}, {"a", "c", "b"}};
        s.begin_array();
        int n = 0;
        for (const auto& keys : objects) {
          s.begin_object();
          for (const auto& k : keys) s.field(k, ++n);
          s.end_object();
        }
        s.end_array();
      },
      "objects of one size in several key orders");
  expect_same_as_tree(
      [](auto& s) {
        s.begin_array();
        for (int round = 0; round < 2; ++round) {
          s.begin_object();
          for (int k = 150; k > 0; --k) s.field("k" + std::to_string(k % (round ? 75 : 150)), k);
          s.end_object();
        }
        s.end_array();
      },
      "large objects, one with every key twice");
  expect_same_as_tree([](auto& s) { s.value(std::string("a\"b\n")); }, "a string at the top");
  expect_same_as_tree(
      [](auto& s) {
        s.begin_object();
        s.field("f", 0.1);
        s.field("w", 3600.0);
        s.field("e", 1e300);
        s.field("i", std::numeric_limits<std::int64_t>::min());
        s.field("u", std::numeric_limits<std::uint64_t>::max());
        s.field("small", std::uint32_t{7});
        s.end_object();
      },
      "numbers");
  const auto content = json::parse_content(R"({"b":[{"y":1,"x":2}],"a":"first","a":"second","":{}})");
  ASSERT_TRUE(content);
  expect_same_as_tree([&](auto& s) { s.value(*content); }, "content is sorted, its last repeated key kept");
}

TEST(PrettyWriter, CompactWritesOneAfterAnotherAndNested) {
  // The compact writer is the thread's, reused: what it kept from one record (buffers, the order
  // that sorted an object of that size) must not leak into the next.
  const std::vector<std::vector<std::string>> objects = {{"b", "a", "c"}, {"a", "c", "b"}, {"b", "a", "b"}, {"c", "b", "a"}};
  for (const auto& keys : objects) {
    auto fn = [&](auto& s) {
      s.begin_object();
      int n = 0;
      for (const auto& k : keys) s.field(k, ++n);
      s.end_object();
    };
    EXPECT_EQ(json::write_sorted([&](json::PrettyWriter& w) { fn(w); }),
              json::to_string(json::build_value([&](json::ValueBuilder& b) { fn(b); })));
  }
  // A record written while the thread's writer is busy gets a writer of its own.
  const std::string outer = json::write_sorted([](json::PrettyWriter& w) {
    w.begin_object();
    w.field("z", json::write_sorted([](json::PrettyWriter& inner) {
      inner.begin_object();
      inner.field("y", 1);
      inner.field("x", 2);
      inner.end_object();
    }));
    w.field("a", true);
    w.end_object();
  });
  EXPECT_EQ(outer, R"({"a":true,"z":"{\"x\":2,\"y\":1}"})");
}

}  // namespace
