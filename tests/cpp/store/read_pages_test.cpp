// Page records: both keys always written, and their component schema.
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "store/read/query.hpp"

namespace {

namespace json = tolvane_core::json;
using namespace tolvane_store::read;

TEST(Pages, JsonAndSchema) {
  LogsPage empty;
  EXPECT_EQ(json::write_to_string([&](json::Writer& w) { w.value(empty); }),
            R"({"items":[],"next_cursor":null})");
  LogsPage page;
  // Fields are given in order, so the nullopt is task_run_id, which must be written as null and
  // not left out.
  page.items.push_back(tolvane_core::Log{7, 1, std::nullopt, 20, "lg", 3, "m"});
  page.next_cursor = 7;
  EXPECT_EQ(json::write_to_string([&](json::Writer& w) { w.value(page); }),
            R"({"items":[{"id":7,"run_id":1,"task_run_id":null,"level":20,"logger":"lg","timestamp":3,)"
            R"("message":"m"}],"next_cursor":7})");
  // The schema lets next_cursor be absent, though both pages above write it; null is one of its
  // two types.
  EXPECT_EQ(page_schema("Run").to_json(),
            R"({"type":"object","required":["items"],"properties":{"items":{"type":"array","items":)"
            R"({"$ref":"#/components/schemas/Run"}},"next_cursor":{"type":["integer","null"],"format":"int64"}}})");
}

TEST(Pages, PageSizeBounds) {
  EXPECT_EQ(page_size(std::nullopt, 50, 500), 50);
  EXPECT_EQ(page_size(0, 50, 500), 1);
  EXPECT_EQ(page_size(501, 50, 500), 500);
  // Were this value narrowed to a signed 64-bit type before the clamp, it would become -1 and give
  // 1, not 1000.
  EXPECT_EQ(page_size(UINT64_MAX, 100, 1000), 1000);
  EXPECT_EQ(page_size(7, 50, 500), 7);
  // Sixty-four characters still pass and 65 do not; a leading digit, an empty key and a hyphen
  // fail too.
  EXPECT_TRUE(valid_param_key(std::string(64, 'a')));
  for (std::string bad : {std::string(65, 'a'), std::string("9a"), std::string(""), std::string("a-b")})
    EXPECT_FALSE(valid_param_key(bad)) << bad;
}

}  // namespace
