// The MCP argument readers: what each accepts and refuses, and the texts of their failures.
#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "server/mcp/tool.hpp"

namespace {

namespace json = tolvane_core::json;
namespace mcp = tolvane_server::mcp;

// The parse result is dereferenced without a check, so the text passed in has to be valid JSON.
json::Value args(std::string_view text) { return *json::parse(text); }

TEST(McpArgs, IntegerReaderAcceptsIntegersAndDecimalTexts) {
  struct Case {
    // The value is a raw JSON fragment: 42 without quotes is a number, and with escaped quotes it
    // is a text.
    const char* value;
    std::optional<std::int64_t> want;
  };
  // Texts may carry a sign and have to fit 64 bits: one past INT64_MAX is refused both as a number
  // and as a text. 42.0 and 4e1 are refused although their values are whole.
  const Case cases[] = {
      {"42", 42},
      {"\"42\"", 42},
      {"\"-7\"", -7},
      {"\"+7\"", 7},
      {"-9223372036854775808", INT64_MIN},
      {"\"-9223372036854775808\"", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"\"9223372036854775808\"", std::nullopt},
      {"42.0", std::nullopt},
      {"4e1", std::nullopt},
      {"\" 42\"", std::nullopt},
      {"\"+\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = mcp::arg_i64(args(std::string(R"({"run_id":)") + c.value + "}"), "run_id");
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.value;
      EXPECT_EQ(*got, *c.want) << c.value;
    } else {
      ASSERT_FALSE(got.has_value()) << c.value;
      EXPECT_EQ(got.error().text, "run_id must be an integer");
    }
  }
  EXPECT_FALSE(mcp::arg_i64(args("{}"), "run_id").has_value());
  // Unlike arg_i64, the optional reader does not convert a decimal text: "5" counts as no value.
  EXPECT_EQ(mcp::arg_opt_i64(args(R"({"a":"5"})"), "a"), std::nullopt);
  EXPECT_EQ(mcp::arg_opt_i64(args(R"({"a":-5})"), "a"), -5);
}

TEST(McpArgs, LimitDefaultsAndClamps) {
  struct Case {
    const char* body;
    std::size_t want;
  };
  // Only integers are clamped, and 0 is raised to 1. A negative number, a text or a fraction gives
  // the default of 50. 18446744073709551615 does not fit a signed 64-bit integer and still ends at
  // the maximum of 500.
  const Case cases[] = {{"{}", 50},           {R"({"limit":0})", 1},     {R"({"limit":-5})", 50},
                        {R"({"limit":"10"})", 50}, {R"({"limit":2.5})", 50}, {R"({"limit":7})", 7},
                        {R"({"limit":100000})", 500}, {R"({"limit":18446744073709551615})", 500}};
  for (const auto& c : cases) EXPECT_EQ(mcp::arg_usize(args(c.body), 50, 500), c.want) << c.body;
}

TEST(McpArgs, TextReaders) {
  auto a = args(R"({"e":"","b":"  ","s":"x","n":3,"l":["a",1,"b"],"o":{}})");
  // An empty text counts as absent. Blanks alone pass arg_str unchanged, and only arg_nonblank
  // refuses them.
  EXPECT_EQ(mcp::arg_str(a, "e"), std::nullopt);
  EXPECT_EQ(mcp::arg_str(a, "b"), "  ");
  EXPECT_EQ(mcp::arg_nonblank(a, "b"), std::nullopt);
  EXPECT_EQ(mcp::arg_str(a, "s"), "x");
  EXPECT_EQ(mcp::arg_str(a, "n"), std::nullopt);
  // An element that is not a text is skipped without failing the list, while a value that is not
  // an array gives no list.
  EXPECT_EQ(mcp::arg_str_list(a, "l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(mcp::arg_str_list(a, "o"), std::nullopt);
  EXPECT_EQ(mcp::comma_list(" a, ,b ,,c"), (std::vector<std::string>{"a", "b", "c"}));
  auto req = mcp::arg_required(a, "e", "flow is required");
  ASSERT_FALSE(req.has_value());
  EXPECT_EQ(req.error().text, "flow is required");
}

TEST(McpArgs, InstantsInTheThreeFormsAndTheFailureText) {
  constexpr std::int64_t k0800 = 1788249600LL * 1'000'000;  // 2026-09-01T08:00:00Z
  EXPECT_EQ(mcp::parse_instant("start", "2026-09-01T08:00:00Z"), k0800);
  // 08:00 at +02:00 is 06:00 UTC, hence 7200 seconds less. A time without a zone is read as UTC.
  EXPECT_EQ(mcp::parse_instant("start", "2026-09-01T08:00:00+02:00"), k0800 - 7200LL * 1'000'000);
  EXPECT_EQ(mcp::parse_instant("start", " 2026-09-01T08:00:00 "), k0800);
  EXPECT_EQ(mcp::parse_instant("start", "2026-09-01T08:00"), k0800);
  // Digits past the microsecond are cut off, not rounded: .1234567 gives 123456.
  EXPECT_EQ(mcp::parse_instant("start", "2026-09-01T08:00:00.1234567Z"), k0800 + 123456);
  for (const char* bad : {"2026-09-01", "2026-02-30T00:00", "2026-09-01T08:00.5", "next friday"})
    EXPECT_FALSE(mcp::parse_instant("until", bad).has_value()) << bad;
  EXPECT_EQ(mcp::parse_instant("until", "next \"friday\"").error().text,
            "until: cannot parse \"next \\\"friday\\\"\" as ISO 8601");
}

TEST(McpArgs, ApiErrorMessages) {
  using tolvane_server::ApiError;
  // A text under "error" becomes the message; a body without that key is given whole as compact
  // JSON.
  EXPECT_EQ(mcp::api_error_message(ApiError::conflict(json::Value::object({{"error", "busy"}}))), "busy");
  EXPECT_EQ(mcp::api_error_message(ApiError::conflict(json::Value::object({{"state", 1}}))), R"({"state":1})");
  EXPECT_EQ(mcp::api_error_message(ApiError::internal("disk full")), "internal error: disk full");
  EXPECT_EQ(mcp::api_error_message(ApiError::not_found("run 5 not found")), "run 5 not found");
  EXPECT_EQ(mcp::run_not_found(5).text, "run 5 not found");
}

}  // namespace
