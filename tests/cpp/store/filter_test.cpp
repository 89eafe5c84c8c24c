// List filters read from query strings and JSON, and the parameter documentation of the lists.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/json/json.hpp"
#include "store/read/filter.hpp"

namespace {

using namespace tolvane_store::read;
using Strings = std::vector<std::string>;

// A list value is percent-decoded first, then split at commas, trimmed, and emptied of blank
// items. So "a+b%2Cc" becomes "a b,c" and then two tags, "a b" and "c".
TEST(FilterQuery, Accepted) {
  struct Case {
    const char* query;
    ListRunsFilter want;
  };
  // Builds the expected filter from a default one, so a row names just the fields it sets and the
  // comparison also proves that the others stayed untouched.
  auto with = [](auto set) {
    ListRunsFilter f;
    set(f);
    return f;
  };
  // An empty value differs by field: "tags=" leaves the list empty, while "name=" sets the name to
  // an empty string. Keys are case-sensitive and unknown ones are skipped, so "Limit=5" sets
  // nothing. A byte that is not valid UTF-8 becomes U+FFFD.
  const Case cases[] = {
      {"", {}},
      {"tags=a,%20b,,c,", with([](auto& f) { f.tags = {"a", "b", "c"}; })},
      {"tags=", {}},
      {"tags=%20,%20", {}},
      {"tags=a+b%2Cc", with([](auto& f) { f.tags = {"a b", "c"}; })},
      {"limit=0", with([](auto& f) { f.limit = 0; })},
      {"limit=100000", with([](auto& f) { f.limit = 100000; })},
      {"limit=%2B5", with([](auto& f) { f.limit = 5; })},
      {"cursor=-3", with([](auto& f) { f.cursor = -3; })},
      {"sort=newest", with([](auto& f) { f.sort = "newest"; })},
      {"state_type=completed", with([](auto& f) { f.state_type = "completed"; })},
      {"name=", with([](auto& f) { f.name = ""; })},
      {"foo=bar&Limit=5", {}},
      {"&&project=p&", with([](auto& f) { f.project = "p"; })},
      {"project=%E2%82%AC%ff", with([](auto& f) { f.project = "\u20ac\ufffd"; })},
      {"params=a%3D1,b=2", with([](auto& f) { f.params = {"a=1", "b=2"}; })},
  };
  for (const auto& c : cases) {
    auto got = list_runs_filter_from_query(c.query);
    ASSERT_TRUE(got) << c.query << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.query;
  }
}

TEST(FilterQuery, Refused) {
  struct Case {
    const char* query;
    const char* message_start;
  };
  // Numbers are not trimmed, so "%205" (a space and 5) fails although list items may have spaces.
  // The two long numbers are 2^64 and 2^63, each one past the largest value of an unsigned and a
  // signed 64-bit integer.
  const Case cases[] = {
      {"tags=a&tags=b", "duplicate field `tags`"},
      {"limit=-1", "limit: "},
      {"limit=", "limit: "},
      {"limit=ten", "limit: "},
      {"limit=18446744073709551616", "limit: "},
      {"cursor=%205", "cursor: "},
      {"flow_id=9223372036854775808", "flow_id: "},
  };
  for (const auto& c : cases) {
    auto got = list_runs_filter_from_query(c.query);
    ASSERT_FALSE(got) << c.query;
    // rfind from position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is left open.
    EXPECT_EQ(got.error().rfind(c.message_start, 0), 0u) << c.query << ": " << got.error();
  }
  EXPECT_TRUE(event_filter_from_query("ascending=true").value().ascending);
  // Booleans are read as words: neither 1 nor an empty value will do.
  EXPECT_FALSE(event_filter_from_query("ascending=1"));
  EXPECT_FALSE(event_filter_from_query("ascending="));
  auto art = artifact_filter_from_query("kind=table&after=100&run_id=7").value();
  EXPECT_EQ(art.kind, "table");
  EXPECT_EQ(art.after, 100);
  EXPECT_EQ(art.run_id, 7);
  EXPECT_EQ(task_runs_filter_from_query("pass=2").value().pass, 2);
}

TEST(FilterJson, Accepted) {
  // An array is taken as it stands, with blanks and empty strings kept, while a single string is
  // split and trimmed as in a query.
  auto f = list_runs_filter_from_json(R"({"tags": ["a", " b", ""], "params": "x=1, y=2", "limit": null})");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->tags, (Strings{"a", " b", ""}));
  EXPECT_EQ(f->params, (Strings{"x=1", "y=2"}));
  EXPECT_FALSE(f->limit);
  EXPECT_TRUE(list_runs_filter_from_json(R"({"tags": null, "other": {"deep": [1]}})").value().tags.empty());
  // A filter can also be given as an array, filled by position: the first element is the project,
  // and missing ones keep their defaults.
  EXPECT_EQ(list_runs_filter_from_json("[]").value(), ListRunsFilter{});
  EXPECT_EQ(list_runs_filter_from_json(R"(["p"])").value().project, "p");
  auto ev = event_filter_from_json(R"({"name": "run.*", "ascending": true, "cursor": 4})").value();
  EXPECT_EQ(ev.name, "run.*");
  EXPECT_TRUE(ev.ascending);
  EXPECT_EQ(log_filter_from_json(R"({"min_level": 40})").value().min_level, 40);
}

TEST(FilterJson, Refused) {
  const char* either = "data did not match any variant of untagged enum Either";
  struct Case {
    const char* text;
    const char* contains;
  };
  // An empty "contains" is found in any text, so those rows check the refusal alone and not its
  // wording.
  const Case cases[] = {
      {R"({"tags": 5})", either},
      {R"({"tags": ["a", 1]})", either},
      {R"({"tags": {}})", either},
      {R"({"tags": [], "tags": []})", "duplicate field `tags`"},
      {R"({"cursor": 1.5})", ""},
      {R"({"cursor": "5"})", ""},
      {R"({"limit": -1})", ""},
      {R"("text")", "struct ListRunsFilter"},
      {R"([null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])", ""},
  };
  for (const auto& c : cases) {
    auto got = list_runs_filter_from_json(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_NE(got.error().find(c.contains), std::string::npos) << c.text << ": " << got.error();
  }
  // Null is accepted for limit and tags above, but this plain bool has no unset state to map it
  // to.
  EXPECT_FALSE(event_filter_from_json(R"({"ascending": null})"));
  // 2147483648 is 2^31, one more than a signed 32-bit integer holds.
  EXPECT_FALSE(log_filter_from_json(R"({"min_level": 2147483648})"));
  EXPECT_NE(event_filter_from_json("3").error().find("struct EventFilter"), std::string::npos);
}

TEST(FilterDocs, QueryParameters) {
  auto runs = list_runs_parameters();
  auto tasks = list_task_runs_parameters();
  // This must stop the test on a mismatch: the loop below indexes the 18 names by runs.size(), and
  // the later checks use fixed positions.
  ASSERT_EQ(runs.size(), 18u);
  ASSERT_EQ(tasks.size(), 12u);
  const char* run_names[] = {"project", "group", "flow", "flow_id", "state_type", "state_name",
                             "name", "tags", "params", "attributes", "start_after", "start_before",
                             "sort", "limit", "cursor", "schedule_id", "backfill_id", "scheduled_after"};
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].find("name")->as_string(), run_names[i]);
    EXPECT_EQ(runs[i].find("in")->as_string(), "query");
    EXPECT_EQ(*runs[i].find("required"), tolvane_core::json::Value(false));
  }
  auto schema = [&](size_t i) { return runs[i].find("schema")->dump(); };
  // Positions follow run_names: 7 is tags, 13 is limit and 14 is cursor. The comparison is on
  // dumped text, so the order of the members counts too.
  EXPECT_EQ(schema(7), R"({"type":["string","null"]})");   // tags: a nullable string, not an array
  EXPECT_EQ(schema(13), R"({"minimum":0,"type":["integer","null"]})");
  EXPECT_EQ(schema(14), R"({"format":"int64","type":["integer","null"]})");
  EXPECT_EQ(runs[0].find("description"), nullptr);  // no description member at all
  const auto& params = runs[8].find("description")->as_string();
  // The params description spans two lines, and the first must end with the text checked next.
  EXPECT_EQ(std::count(params.begin(), params.end(), '\n'), 1);
  EXPECT_NE(params.find("query string).\n"), std::string::npos);
  EXPECT_EQ(tasks[1].find("description")->as_string(), "Only task runs of this execution of the run's body.");
}

}  // namespace
