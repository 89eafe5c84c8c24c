// The text parser: syntax errors with their exact texts and positions, number kinds, nesting limit.
#include <gtest/gtest.h>

#include <string>

#include "core/json/json.hpp"

namespace json = tolvane_core::json;

namespace {

// Feeds literal inputs to the parser and compares the outcome exactly: an error's text and
// position, a number's kind, the order of object keys, the decoded bytes of a string. Failing
// inputs sit in a table next to their expected message, while accepted ones are mostly checked by
// writing the value back to text. The final test damages one document in many ways and wants
// either an error with a position or a value that survives being written and parsed again. The
// tests share no state, so their order does not matter.
struct ErrCase {
  std::string text;
  std::string error;
};

TEST(JsonParse, SyntaxErrorsCarryTextAndPosition) {
  const ErrCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e309", "number out of range at line 1 column 8"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\uzzzz\"", "invalid escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1]\n\n  x", "trailing characters at line 3 column 3"},
      {"{\n  \"a\": trux\n}", "expected ident at line 2 column 11"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().to_string(), c.error) << c.text;
    // `is_syntax()` also holds for the EOF messages in the table. Telling the two apart takes
    // `category()`, which reports Eof for the same `[1`.
    EXPECT_TRUE(v.error().is_syntax()) << c.text;
  }
}

TEST(JsonParse, EofErrorsHaveTheirOwnCategory) {
  EXPECT_EQ(json::parse("[1").error().category(), json::Error::Category::Eof);
  EXPECT_EQ(json::parse("\"ab").error().category(), json::Error::Category::Eof);
  // The input has not run out here: a wrong closing byte is present, so this is Syntax and not
  // Eof.
  EXPECT_EQ(json::parse("[1}").error().category(), json::Error::Category::Syntax);
}

TEST(JsonParse, NestingLimitIs127Levels) {
  // The innermost array is empty, so n is exactly the nesting depth.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(json::parse(nested(127)).has_value());
  auto deep = json::parse(nested(128));
  ASSERT_FALSE(deep.has_value());
  // Column 128 is the last opening bracket, so the limit is enforced on entering a level, before
  // any closing bracket is read.
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
  // Objects and arrays count alike; skipping an unknown key's value counts too.
  std::string mixed;
  // Each round opens two levels, so 64 rounds reach 128, one past the limit; 63 rounds would stop
  // at 126 and parse.
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  mixed += "1";
  for (int i = 0; i < 64; ++i) mixed += "]}";
  EXPECT_EQ(json::parse(mixed).error().message(), "recursion limit exceeded");
}

TEST(JsonParse, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    json::Kind kind;
    // The expected dump. An empty string marks an input that must be refused, and `kind` is then
    // not looked at.
    std::string written;
  };
  // An integer literal is Int if it fits int64, UInt if it fits only uint64, and Float beyond
  // both. A fraction or exponent makes it Float even when the value is whole, as in `5e0`. `-0` is
  // Float because an integer could not keep the sign. Underflow is accepted (`1e-400` becomes
  // 0.0), while overflow is an error.
  const Case cases[] = {
      {"0", json::Kind::Int, "0"},
      {"9223372036854775807", json::Kind::Int, "9223372036854775807"},
      {"9223372036854775808", json::Kind::UInt, "9223372036854775808"},
      {"18446744073709551615", json::Kind::UInt, "18446744073709551615"},
      {"18446744073709551616", json::Kind::Float, "1.8446744073709552e19"},
      {"-9223372036854775808", json::Kind::Int, "-9223372036854775808"},
      {"-9223372036854775809", json::Kind::Float, "-9.223372036854776e18"},
      {"-0", json::Kind::Float, "-0.0"},
      {"5.0", json::Kind::Float, "5.0"},
      {"5e0", json::Kind::Float, "5.0"},
      {"1E+2", json::Kind::Float, "100.0"},
      {"1e-400", json::Kind::Float, "0.0"},
      {"0.1", json::Kind::Float, "0.1"},
      // Digit runs of every length up to the int64 limit, inside containers (the fast integer path).
      {"[1,12345678,123456789,1234567812345678,12345678123456789,123456781234567812,9223372036854775807,0]",
       json::Kind::Array,
       "[1,12345678,123456789,1234567812345678,12345678123456789,123456781234567812,9223372036854775807,0]"},
      {"{\"a\":9223372036854775808,\"b\":00}", json::Kind::Null, ""},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    if (c.written.empty()) {
      EXPECT_FALSE(v.has_value()) << c.text;  // leading zeros
      continue;
    }
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(v->dump(), c.written) << c.text;
  }
}

TEST(JsonParse, ObjectsSortAndKeepTheLastDuplicate) {
  auto v = json::parse(" {\"b\":1,\"a\":{\"d\":1,\"c\":[true,false,null]},\"b\":2} ");
  ASSERT_TRUE(v.has_value());
  // The second `b` replaces the first, sorting reaches the nested object as well, and array
  // elements stay in place.
  EXPECT_EQ(v->dump(), "{\"a\":{\"c\":[true,false,null],\"d\":1},\"b\":2}");
  // Byte order: upper case before lower case, a prefix before its extensions.
  EXPECT_EQ(json::parse("{\"b\":0,\"Z\":0,\"ab\":0,\"a\":0}")->dump(), "{\"Z\":0,\"a\":0,\"ab\":0,\"b\":0}");
}

TEST(JsonParse, ContentKeepsOrderAndDuplicates) {
  auto c = json::parse_content("{\"b\":1,\"a\":2,\"b\":3}");
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->entries().size(), 3u);
  EXPECT_EQ(json::to_string(*c), "{\"b\":1,\"a\":2,\"b\":3}");
  // Converting to a value tree is the step that sorts and drops duplicates: three entries become
  // two keys, with 3 winning over 1 for `b`.
  EXPECT_EQ(c->to_value().dump(), "{\"a\":2,\"b\":3}");
}

TEST(JsonParse, StringEscapesDecode) {
  auto v = json::parse(R"("a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v.has_value());
  // The surrogate pair d83d, de00 joins into the single code point U+1F600, written as four UTF-8
  // bytes; U+00E9 takes two.
  EXPECT_EQ(v->as_string(), "a\"b\\c/d\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  // Raw UTF-8 passes through.
  EXPECT_EQ(json::parse("\"\xe2\x82\xac\"")->as_string(), "\xe2\x82\xac");
}

TEST(JsonParse, SpecialBytesAtEveryOffsetOfAString) {
  // The string scanner works eight bytes at a time; put each kind of special byte at every offset.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string pad(at, 'a');
    std::string tail(11, 'z');
    auto esc = json::parse("[\"" + pad + "\\n" + tail + "\",1]");
    ASSERT_TRUE(esc.has_value()) << at;
    EXPECT_EQ(esc->as_array()[0].as_string(), pad + "\n" + tail) << at;
    auto utf = json::parse("[\"" + pad + "\xc3\xa9" + tail + "\",1]");
    ASSERT_TRUE(utf.has_value()) << at;
    EXPECT_EQ(utf->as_array()[0].as_string(), pad + "\xc3\xa9" + tail) << at;
    auto ctrl = json::parse("[\"" + pad + "\x01" + tail + "\",1]");
    ASSERT_FALSE(ctrl.has_value()) << at;
    // The bracket and the quote take columns 1 and 2, so the byte after `at` letters is at column
    // at + 3.
    EXPECT_EQ(ctrl.error().column(), at + 3) << at;
    auto end = json::parse("[\"" + pad + "\"," + tail + "]");
    ASSERT_FALSE(end.has_value()) << at;  // the string ends at the quote; z... is no value
    // The closing quote and the comma add two more columns, which puts the first `z` at at + 5.
    EXPECT_EQ(end.error().column(), at + 5) << at;
  }
}

TEST(JsonParse, PositionOfCountsBytesPerLine) {
  EXPECT_EQ(json::position_of("ab\ncd", 4).line, 2u);
  EXPECT_EQ(json::position_of("ab\ncd", 4).column, 1u);
  // The second argument is the number of bytes already passed, so right after a newline the column
  // is 0.
  EXPECT_EQ(json::position_of("ab\ncd", 3).column, 0u);
}

TEST(JsonParse, PrettifyKeepsOrder) {
  auto p = json::prettify("{\"b\":[1,{}],\"a\":[],\"c\":{\"x\":null}}");
  ASSERT_TRUE(p.has_value());
  // Empty containers stay on one line, even inside an indented one.
  EXPECT_EQ(*p, "{\n  \"b\": [\n    1,\n    {}\n  ],\n  \"a\": [],\n  \"c\": {\n    \"x\": null\n  }\n}");
}

}  // namespace

namespace {

// Every prefix and many single-byte mutations of a document either parse or fail cleanly, and whatever
// parses writes back to text that parses to the same value (run under the sanitizers in CI).
TEST(JsonParse, TruncationsAndMutationsFailCleanly) {
  const std::string doc =
      "{\"a\":[1,-2.5e-3,\"x\\\"\\u00e9\\ud83d\\ude00\",true,false,null,{}],\"b\":{\"c\":\"\xc3\xa9t\xc3\xa9\"},"
      "\"n\":18446744073709551616,\"s\":\"0123456789abcdef0123456789\"}";
  ASSERT_TRUE(json::parse(doc).has_value());
  const char subst[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', 'e', '.', ' ', '\x01', '\xff', 'n'};
  // An ASSERT leaves only this lambda, so one failing input does not stop the remaining ones.
  auto check = [](const std::string& text) {
    auto v = json::parse(text);
    if (!v) {
      EXPECT_TRUE(v.error().has_position()) << text;
      return;
    }
    auto again = json::parse(v->dump());
    ASSERT_TRUE(again.has_value()) << v->dump();
    // The dumps are compared with each other and not with `text`, since dumping sorts keys and
    // normalises numbers and spacing.
    EXPECT_EQ(again->dump(), v->dump());
  };
  // Starts with the empty prefix and stops one byte short of the full document, which was parsed
  // above.
  for (std::size_t n = 0; n < doc.size(); ++n) check(doc.substr(0, n));
  for (std::size_t i = 0; i < doc.size(); ++i)
    for (char c : subst) {
      std::string m = doc;
      m[i] = c;
      check(m);
    }
}

}  // namespace
