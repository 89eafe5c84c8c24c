// The JSON reader: the value-tree parser, the buffered-content parser, the record framework's
// own reading of any value and the indented form must agree on every text, and what they read
// must write back to text that reads as the same value.
#include "core/json/json.hpp"
#include "fuzz.hpp"

namespace tolvane_fuzz {

namespace json_fuzz {

namespace json = tolvane_core::json;

std::string error_text(const json::Error& e) { return e.to_string(); }

// The parsers agree on the outcome: the same value, or the same error at the same place.
void check_parsers_agree(std::string_view text) {
  const auto value = json::parse(text);
  const auto content = json::parse_content(text);
  const auto read = json::read_text<json::Value>(text);
  if (value.has_value() != content.has_value() || value.has_value() != read.has_value())
    return fail("parse, parse_content and read_text disagree on whether the text is JSON");
  if (!value) {
    if (error_text(value.error()) != error_text(content.error()))
      fail("parse and parse_content give different errors: " + error_text(value.error()) + " / " +
           error_text(content.error()));
    if (value.error().line() == 0) fail("a syntax error without a position: " + error_text(value.error()));
    return;
  }
  if (content->to_value() != *value) fail("parse_content reads another value than parse");
  if (*read != *value) fail("read_text<Value> reads another value than parse");
}

// What was read writes back to text that reads the same: compact (sorted keys, or content order)
// and indented.
void check_round_trips(std::string_view text) {
  const auto value = json::parse(text);
  if (!value) return;
  const std::string compact = value->dump();
  const auto again = json::parse(compact);
  if (!again) return fail("the compact text does not read: " + error_text(again.error()));
  if (*again != *value) fail("the compact text reads as another value: " + compact);
  if (again->dump() != compact) fail("the compact text of a value changes when written again");

  const auto content = json::parse_content(text);
  if (!content) return;
  const std::string in_order = json::to_string(*content);
  const auto content_again = json::parse_content(in_order);
  if (!content_again || !(*content_again == *content)) fail("the content's text reads as other content");

  const auto pretty = json::prettify(text);
  if (!pretty) return fail("prettify refuses a text that parses: " + error_text(pretty.error()));
  const auto pretty_value = json::parse(*pretty);
  if (!pretty_value || *pretty_value != *value) fail("the indented text reads as another value");
  if (json::to_pretty_string(*content) != *pretty) fail("prettify and to_pretty_string(Content) differ");
}

}  // namespace json_fuzz

int json_target(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json_fuzz::check_parsers_agree(text);
  json_fuzz::check_round_trips(text);
  return 0;
}

}  // namespace tolvane_fuzz
