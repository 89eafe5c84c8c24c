// The record-reader framework: error texts over text and content, positional form, paths, tagged records.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace json = tolvane_core::json;

namespace {

// Reads JSON into C++ records described by field tables and checks both the values and the exact
// error texts. `Item` has required, optional and defaulted fields; its table and `read_json`
// connect it to the framework, and two helpers reduce a read to one string so that tables of cases
// can be compared. The same input can come from text, where errors carry a position, or from
// buffered content or a value tree, where they carry none. Later tests drive a `Reader` directly
// with small local records to check paths, leftover keys, tags and nested reads.
struct Item {
  std::string kind;                  // required
  std::int64_t id = 0;               // required
  std::optional<std::string> name;   // optional
  // The upper bound is checked on reading: 4294967295 is accepted, while 4294967296 and -1 are
  // refused as invalid values.
  std::uint32_t count = 0;           // defaulted
  double delay = 0;                  // defaulted
  // Starts as true so that a kept default can be told from a zeroed field.
  bool on = true;                    // defaulted
  std::vector<std::string> tags;     // defaulted
  json::Object data;                 // defaulted
  std::optional<std::int64_t> when;  // optional
};

// The order of the entries is also the order of the positional form, where `["a",2,"n"]` fills
// kind, id and name. Moving an entry changes what such arrays mean, and adding one changes the "9
// elements" in the expected messages. The table is a function-local static, built once on first
// use.
const json::Record<Item>& item_record() {
  static const json::Record<Item> r("Item", {
                                                json::field<&Item::kind>("kind", json::required),
                                                json::field<&Item::id>("id", json::required),
                                                json::field<&Item::name>("name"),
                                                json::field<&Item::count>("count"),
                                                json::field<&Item::delay>("delay"),
                                                json::field<&Item::on>("on"),
                                                json::field<&Item::tags>("tags"),
                                                json::field<&Item::data>("data"),
                                                json::field<&Item::when>("when"),
                                            });
  return r;
}

// Found by ADL from the framework.
void read_json(json::Reader& r, Item& out) { r.read_record(item_record(), out); }

// Gives "OK" for a successful read, so a table can list accepted and refused inputs side by side.
std::string text_error(std::string_view text, json::ReadOptions opts = {}) {
  auto r = json::read_text<Item>(text, opts);
  return r ? "OK" : r.error().to_string();
}

std::string content_error(std::string_view text) {
  auto c = json::parse_content(text);
  // The prefix marks input that failed while being buffered, before any field was read. Such
  // errors still have a position, because they come from parsing the text.
  if (!c) return "PARSE: " + c.error().to_string();
  auto r = json::read_content<Item>(*c);
  return r ? "OK" : r.error().to_string();
}

TEST(JsonRead, ObjectFormReadsFieldsAndDefaults) {
  // Fields may come in any order, and the unknown `zz` is skipped with everything nested in it. A
  // null for `name` leaves the optional empty.
  auto r = json::read_text<Item>(
      R"({"id":-3,"zz":{"deep":[1,{"x":null}]},"kind":"k","name":null,"count":4294967295,"delay":2,)"
      R"("tags":["a","b"],"data":{"b":1,"a":[true]},"when":9})");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->kind, "k");
  EXPECT_EQ(r->id, -3);
  EXPECT_FALSE(r->name.has_value());
  EXPECT_EQ(r->count, 4294967295u);
  EXPECT_EQ(r->delay, 2.0);  // float fields accept integers
  EXPECT_TRUE(r->on);        // default kept
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  // `data` is an Object, so its keys come out sorted although the input had `b` first.
  EXPECT_EQ(json::Value(r->data).dump(), "{\"a\":[true],\"b\":1}");
  EXPECT_EQ(r->when, 9);
}

struct ReadCase {
  std::string text;
  std::string from_text;     // error text read from text (with position)
  std::string from_content;  // the same input buffered first (no position)
};

TEST(JsonRead, ErrorTextsFromTextAndFromContent) {
  // The column shows how far the reader had got. A wrong scalar is reported at its last byte
  // (`5.0` ends at column 20), but a wrong array or object before it is entered, at column 17, the
  // colon. A missing field is noticed only at the closing brace. A duplicate is reported just
  // before the colon, so a space after the key moves it from 25 to 26. An integer out of range is
  // an invalid value, any other mismatch an invalid type. Floats are printed from the parsed
  // value, so `5e0` appears as `5.0`.
  const ReadCase cases[] = {
      {R"({"kind":"k"})", "missing field `id` at line 1 column 12", "missing field `id`"},
      {R"({})", "missing field `kind` at line 1 column 2", "missing field `kind`"},
      {R"({"id":1})", "missing field `kind` at line 1 column 8", "missing field `kind`"},
      {R"({"kind":"a","id":1,"kind":"b"})", "duplicate field `kind` at line 1 column 25", "duplicate field `kind`"},
      {R"({"kind":"a","id":1,"kind" :"b"})", "duplicate field `kind` at line 1 column 26",
       "duplicate field `kind`"},
      {R"({"kind":"a","id":5.0})", "invalid type: floating point `5.0`, expected i64 at line 1 column 20",
       "invalid type: floating point `5.0`, expected i64"},
      {R"({"kind":"a","id":5e0})", "invalid type: floating point `5.0`, expected i64 at line 1 column 20",
       "invalid type: floating point `5.0`, expected i64"},
      {R"({"kind":"a","id":"5"})", "invalid type: string \"5\", expected i64 at line 1 column 20",
       "invalid type: string \"5\", expected i64"},
      {R"({"kind":"a","id":null})", "invalid type: null, expected i64 at line 1 column 21",
       "invalid type: null, expected i64"},
      {R"({"kind":"a","id":[1]})", "invalid type: sequence, expected i64 at line 1 column 17",
       "invalid type: sequence, expected i64"},
      {R"({"kind":"a","id":{}})", "invalid type: map, expected i64 at line 1 column 17",
       "invalid type: map, expected i64"},
      {R"({"kind":"a","id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"kind":"a","id":1,"count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 29",
       "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"a","id":1,"count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 37",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"a","id":1,"on":1})", "invalid type: integer `1`, expected a boolean at line 1 column 25",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":7,"id":1})", "invalid type: integer `7`, expected a string at line 1 column 9",
       "invalid type: integer `7`, expected a string"},
      {R"({"kind":"a","id":1,"delay":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 30",
       "invalid type: string \"x\", expected f64"},
      {R"({"kind":"a","id":1,"tags":null})", "invalid type: null, expected a sequence at line 1 column 30",
       "invalid type: null, expected a sequence"},
      {R"({"kind":"a","id":1,"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 28",
       "invalid type: integer `1`, expected a string"},
      {R"({"kind":"a","id":1,"data":[]})", "invalid type: sequence, expected a map at line 1 column 26",
       "invalid type: sequence, expected a map"},
      {R"("x")", "invalid type: string \"x\", expected struct Item at line 1 column 3",
       "invalid type: string \"x\", expected struct Item"},
      {R"(true)", "invalid type: boolean `true`, expected struct Item at line 1 column 4",
       "invalid type: boolean `true`, expected struct Item"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct Item at line 1 column 3",
       "invalid type: floating point `1.5`, expected struct Item"},
      // Positional form.
      {R"([])", "invalid length 0, expected struct Item with 9 elements at line 1 column 2",
       "invalid length 0, expected struct Item with 9 elements"},
      {R"(["a"])", "invalid length 1, expected struct Item with 9 elements at line 1 column 5",
       "invalid length 1, expected struct Item with 9 elements"},
      {R"(["a",1,null,0,0,true,[],{},null,5])", "trailing characters at line 1 column 33",
       "invalid length 10, expected 9 elements in sequence"},
      {R"(["a",1,null,0,0,true,[],{},null,])", "trailing comma at line 1 column 33",
       "PARSE: trailing comma at line 1 column 33"},
      // Unknown keys are skipped but must be well-formed.
      {R"({"kind":"a","id":1,"x":[1,}})", "expected value at line 1 column 27",
       "PARSE: expected value at line 1 column 27"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error(c.text), c.from_text) << c.text;
    // Buffered content is complete before the record is read, so a surplus element yields the full
    // length of 10, where the text reader stops at the first extra one.
    EXPECT_EQ(content_error(c.text), c.from_content) << c.text;
  }
}

TEST(JsonRead, PositionalFormTakesDefaultsForMissingTrailingFields) {
  // Only `kind` and `id` are required, so an array may end anywhere after the second element. With
  // one element it is a length error, since `id` would be missing.
  auto r = json::read_text<Item>(R"(["a", 2, "n"])");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->kind, "a");
  EXPECT_EQ(r->id, 2);
  EXPECT_EQ(r->name, "n");
  EXPECT_TRUE(r->on);
  auto full = json::read_text<Item>(R"(["a",1,null,3,1.5,false,["t"],{"k":1},8])");
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->count, 3u);
  EXPECT_FALSE(full->on);
  EXPECT_EQ(full->when, 8);
}

TEST(JsonRead, SurplusElementsAsALengthError) {
  json::ReadOptions opts;
  // Makes the text reader count the extra elements instead of stopping at the first. The
  // ten-element array then fails at its closing bracket, column 34, with its true length, and no
  // longer at column 33 with "trailing characters".
  opts.surplus_as_length = true;
  opts.track_path = true;
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> cases = {
      {R"(["a",1,null,0,0,true,[],{},null,5])",
       "invalid length 10, expected struct Item with 9 elements at line 1 column 34"},
      {R"(["a",1,null,0,0,true,[],{},null,5,[6],{"x":7}])",
       "invalid length 12, expected struct Item with 9 elements at line 1 column 46"},
      // Exactly full, and short, read as before; the surplus must still be well-formed.
      {R"(["a",1,null,0,0,true,[],{},null])", "OK"},
      {R"(["a"])", "invalid length 1, expected struct Item with 9 elements at line 1 column 5"},
      {R"(["a",1,null,0,0,true,[],{},null,5,])", "trailing comma at line 1 column 35"},
      {R"(["a",1,null,0,0,true,[],{},null] x)", "trailing characters at line 1 column 34"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text, opts), c.error) << c.text;
}

TEST(JsonRead, TrailingTextAfterTheRecord) {
  // The whole input must be used up: a second object after the record is refused at its first
  // byte, column 21, while trailing white space is accepted.
  EXPECT_EQ(text_error(R"({"kind":"a","id":1} {})"), "trailing characters at line 1 column 21");
  EXPECT_EQ(text_error(" {\"kind\":\"a\",\"id\":1}\n\t "), "OK");
}

TEST(JsonRead, ValueTreeSourceHasNoPositionAndSortedKeys) {
  // Two fields are wrong here. Read from text, `id` would fail first because it is written first.
  auto v = json::parse(R"({"kind":"a","id":"x","count":-1})");
  ASSERT_TRUE(v.has_value());
  // Sorted: `count` comes before `id`, so its error wins.
  auto r = json::read_value<Item>(*v);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid value: integer `-1`, expected u32");
  EXPECT_FALSE(r.error().has_position());
}

TEST(JsonRead, PathsNameTheOffendingValue) {
  json::ReadOptions track{.track_path = true};
  // Array indexes in a path count from 0, so the second tag is `tags[1]`.
  EXPECT_EQ(text_error(R"({"kind":"a","id":1,"tags":["x",2]})", track),
            "tags[1]: invalid type: integer `2`, expected a string at line 1 column 32");
  // Record-level errors are reported at the record's own path (here the root: no prefix).
  EXPECT_EQ(text_error(R"({"kind":"a"})", track), "missing field `id` at line 1 column 12");
  // The path is followed through skipped values too, although `zz` is not a field of the record.
  EXPECT_EQ(text_error(R"({"kind":"a","id":1,"zz":{"q":[0,tru]}})", track),
            "zz.q[1]: expected ident at line 1 column 36");

  struct Outer {
    std::vector<Item> items;
  };
  // Each element of `items` is read through `read_json` for `Item`; `Outer` has no such function,
  // so its table is handed to `read_record` directly.
  static const json::Record<Outer> outer("Outer", {json::field<&Outer::items>("items", json::required)});
  std::string text = R"({"items":[{"kind":"a","id":1},{"kind":"b","id":1,"kind":"c"}]})";
  json::Reader reader(text, track);
  Outer o;
  auto res = reader.run([&](json::Reader& r) { r.read_record(outer, o); });
  ASSERT_FALSE(res.has_value());
  // The duplicate belongs to the second record as a whole, so the path ends at `items[1]` and does
  // not name `kind`.
  EXPECT_EQ(res.error().to_string(), "items[1]: duplicate field `kind` at line 1 column 55");
  json::Error e = res.error();
  // Changes `e` in place and joins the prefix to the existing path with a dot.
  e.with_path_prefix("when");
  EXPECT_EQ(e.path(), "when.items[1]");
}

TEST(JsonRead, LeftoversKeepOrderAndDuplicates) {
  struct Head {
    std::string kind;
  };
  static const json::Record<Head> head("Head", {json::field<&Head::kind>("kind", json::required)});
  std::string text = R"({"b":1,"kind":"x","a":[2],"b":3})";
  json::Reader r(text);
  Head h;
  std::vector<json::Content::Entry> rest;
  // With the third argument, unknown keys are collected instead of dropped. The repeated `b` is no
  // error, because the duplicate check concerns the record's own fields.
  ASSERT_TRUE(r.run([&](json::Reader& rr) { rr.read_record(head, h, &rest); }).has_value());
  EXPECT_EQ(h.kind, "x");
  EXPECT_EQ(json::to_string(json::Content::object(rest)), R"({"b":1,"a":[2],"b":3})");
}

TEST(JsonRead, TaggedRecords) {
  const std::string_view kinds[] = {"cron", "interval"};
  // Sums up a result as the variant's name, `{}` or `[]` for the form it was read from, and the
  // remaining content without the tag.
  auto read = [&](std::string_view text) -> std::string {
    json::Reader r(text, {.track_path = true});
    json::Reader::Tagged t;
    auto ok = r.run([&](json::Reader& rr) {
      t = rr.read_tagged("kind", kinds, "internally tagged enum Schedule");
      rr.finish();
    });
    if (!ok) return ok.error().to_string();
    return std::string(kinds[t.variant]) + (t.positional ? " [] " : " {} ") + json::to_string(t.rest);
  };
  // The tag need not come first: fields met before it are kept and appear in `rest` in their
  // written order.
  EXPECT_EQ(read(R"({"cron":"* * * * *","kind":"cron","x":1})"), R"(cron {} {"cron":"* * * * *","x":1})");
  // In the positional form the first element is the tag, and `rest` is an array of the others.
  EXPECT_EQ(read(R"(["interval",60])"), "interval [] [60]");
  EXPECT_EQ(read(R"({"kind":"daily"})"),
            "kind: unknown variant `daily`, expected `cron` or `interval` at line 1 column 15");
  EXPECT_EQ(read(R"({"kind":1})"), "kind: invalid type: integer `1`, expected variant identifier at line 1 column 9");
  // A repeated tag is refused even when both values agree. The position is column 22, the colon
  // itself, whereas `read_record` reports a duplicate before its colon.
  EXPECT_EQ(read(R"({"kind":"cron","kind":"cron"})"), "duplicate field `kind` at line 1 column 22");
  EXPECT_EQ(read(R"({"cron":"x"})"), "missing field `kind` at line 1 column 12");
  EXPECT_EQ(read(R"([])"), "missing field `kind` at line 1 column 2");
  // The third argument of `read_tagged` goes into this message as the expected type.
  EXPECT_EQ(read(R"(5)"), "invalid type: integer `5`, expected internally tagged enum Schedule at line 1 column 1");

  // In buffered content a variant may also be given by index.
  auto content = json::parse_content(R"({"kind":4})");
  json::Reader cr(*content);
  auto bad = cr.run([&](json::Reader& rr) { rr.read_tagged("kind", kinds, "x"); });
  // Two kinds are known, so only the indexes 0 and 1 are valid; 1 selects `interval`. Text input
  // refuses an integer tag altogether, as the `{"kind":1}` case above shows.
  EXPECT_EQ(bad.error().to_string(), "invalid value: integer `4`, expected variant index 0 <= i < 2");
  auto one = json::parse_content(R"({"kind":1})");
  json::Reader cr1(*one);
  json::Reader::Tagged t;
  ASSERT_TRUE(cr1.run([&](json::Reader& rr) { t = rr.read_tagged("kind", kinds, "x"); }).has_value());
  EXPECT_EQ(t.variant, 1u);
}

TEST(JsonRead, ContentErrorInsideTextTakesTheEnclosingPosition) {
  // A record whose field is buffered and read afterwards: its error has no position of its own and takes the
  // position where the enclosing object ends.
  struct Wrap {
    json::Content inner;
  };
  static const json::Record<Wrap> wrap(
      "Wrap", {json::field<Wrap>(
                  "inner",
                  +[](json::Reader& r, Wrap& w) {
                    w.inner = r.read_content();
                    auto item = json::read_content<Item>(w.inner);
                    // Hands the error of the separate read over to the outer reader, which ends
                    // its own read with it.
                    if (!item) r.raise(item.error());
                  },
                  json::required)});
  std::string text = "{\"inner\":{\"kind\":\"a\"} }";
  json::Reader r(text);
  Wrap w;
  auto res = r.run([&](json::Reader& rr) { rr.read_record(wrap, w); });
  ASSERT_FALSE(res.has_value());
  // The inner object ends at column 21. Column 23 is the outer closing brace, after the space,
  // which shows that the position is the enclosing object's.
  EXPECT_EQ(res.error().to_string(), "missing field `id` at line 1 column 23");
}

TEST(JsonRead, ExpectedValueForKindsACustomReaderRefuses) {
  json::Reader r("  [1]");
  auto res = r.run([](json::Reader& rr) {
    // `peek` tells the kind of the next value without consuming it, so the failure can still point
    // at the bracket, column 3, past the two spaces.
    if (rr.peek() != json::Next::String) rr.fail_at_next("expected value");
  });
  EXPECT_EQ(res.error().to_string(), "expected value at line 1 column 3");
}

TEST(JsonRead, DoublyOptionalFieldsTellAbsentFromNull) {
  struct Patch {
    // The outer optional says whether the key was present, the inner one whether its value was
    // other than null. A patch can thus tell "leave alone" from "clear".
    std::optional<std::optional<std::string>> tz;
  };
  static const json::Record<Patch> rec("Patch", {json::field<&Patch::tz>("tz")});
  auto read = [&](std::string_view text) {
    Patch p;
    json::Reader r(text);
    EXPECT_TRUE(r.run([&](json::Reader& rr) { rr.read_record(rec, p); }).has_value()) << text;
    return p.tz;
  };
  EXPECT_FALSE(read("{}").has_value());
  // The expected value is a filled outer optional holding an empty inner one; a bare
  // `std::nullopt` would stand for an absent key.
  EXPECT_EQ(read("{\"tz\":null}"), std::make_optional(std::optional<std::string>()));
  EXPECT_EQ(read("{\"tz\":\"UTC\"}"), std::optional<std::optional<std::string>>("UTC"));
}

TEST(JsonRead, ErrorBuilders) {
  const std::string_view states[] = {"Scheduled", "Pending", "Running"};
  // The wording depends on the number of names: three or more are listed after "one of", two are
  // joined by "or" as in the tag test, and a single name stands alone.
  EXPECT_EQ(json::unknown_variant("Done", states).message(),
            "unknown variant `Done`, expected one of `Scheduled`, `Pending`, `Running`");
  EXPECT_EQ(json::unknown_variant("x", {"a"}).message(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(json::invalid_length(4, "struct State with 5 elements").message(),
            "invalid length 4, expected struct State with 5 elements");
  EXPECT_EQ(json::invalid_value("map", "map with a single key").message(),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(json::unexpected_string("a\"b\n\x01"), "string \"a\\\"b\\n\\u{1}\"");
  EXPECT_EQ(json::Error::data("m").description(), "m");
}

}  // namespace
