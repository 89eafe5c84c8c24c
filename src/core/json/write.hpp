// JSON writing: the compact streaming writer, the value-tree builder and the number and string forms.
//
// Writer, ValueBuilder and PrettyWriter are sinks with the same calls (the `Sink` concept), so each record has one
// serialisation routine, a template over the sink:
//
//   template <json::Sink S> void serialize(const Resource& r, S& s) {
//     s.begin_object();
//     s.field("kind", r.kind);
//     s.field("id", r.id);          // std::optional<T>: null when absent
//     s.field("name", r.name);
//     s.end_object();
//   }
//   std::string text = json::write_to_string([&](json::Writer& w) { serialize(r, w); });  // field order
//   json::Value tree = json::build_value([&](json::ValueBuilder& b) { serialize(r, b); });    // sorted keys
//
// The Writer emits keys in call order; the ValueBuilder places them into Objects, whose keys are sorted. Nested
// JSON objects a record holds are Values (or std::map) and are written sorted by both sinks.
//
// Types a sink writes with value()/field(): bool, every integer type, float/double, string-like types,
// std::nullptr_t, Value, Object, Array, Content (entries in stored order), std::optional<T> (null when empty), std::vector<T>,
// std::map<std::string, T, ...> (sorted keys), and any type T with a free function found by ADL:
//   template <json::Sink S> void write_json(S& s, const T& v);
//
// Output form (compact, no white space):
// - strings: only `"`, `\` and control characters below 0x20 are escaped (\b \t \n \f \r, the others as \u00xx
//   with lower-case hex); every other byte is written raw (UTF-8 passes through unchanged).
// - integers: plain decimal.
// - floats: the shortest text that reads back to the same double. Decimal exponents -5..15 (of the form
//   d.ddd x 10^e) are written positionally, a whole value keeping ".0": 3600.0, 0.1, 1.5e-5 -> 0.000015,
//   1e15 -> 1000000000000000.0. Outside that range: mantissa digits, "e", the exponent with a "-" when
//   negative and no "+" or leading zeros: 1e16, 1.5e300, 1e-6, -2.5e-7. Non-finite values are written as null.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/value.hpp"

namespace tolvane_core::json {

class Content;

// ---- Number and string forms ----

// Appends the JSON form of a double (see above); non-finite -> "null".
void append_f64(std::string& out, double d);
std::string f64_json(double d);
// The display form for messages: shortest round-trip digits, never an exponent, no fraction when whole:
// 30.0 -> "30", 1.5 -> "1.5", 1e20 -> "100000000000000000000", 1e-7 -> "0.0000001"; "inf", "-inf", "NaN".
std::string f64_display(double d);
// The form inside "floating point `...`": the display form with ".0" added when it has no decimal point
// (5.0 -> "5.0", 1.5 -> "1.5", 1e20 -> "100000000000000000000.0"); non-finite as in f64_display.
std::string f64_unexpected(double d);
void append_i64(std::string& out, std::int64_t v);
void append_u64(std::string& out, std::uint64_t v);
// Appends `s` as a JSON string literal (quotes included) with the escaping above.
void append_quoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);

// ---- Sink plumbing shared by Writer and ValueBuilder ----

template <class S>
class SinkOps;

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
}  // namespace detail

// CRTP base giving every sink the typed value()/field() overloads on top of its primitive calls:
// null_value, bool_value, int_value, uint_value, float_value, string_value, tree_value, begin_object, key,
// end_object, begin_array, end_array.
template <class S>
class SinkOps {
 public:
  template <class T>
  void value(const T& v) {
    S& s = static_cast<S&>(*this);
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      s.bool_value(v);
    } else if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::nullopt_t>) {
      s.null_value();
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      s.int_value(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<D>) {
      s.uint_value(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<D>) {
      s.float_value(static_cast<double>(v));
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
      s.string_value(std::string_view(v));
    } else if constexpr (std::is_same_v<D, Value>) {
      s.tree_value(v);
    } else if constexpr (std::is_same_v<D, Object> || std::is_same_v<D, Array>) {
      s.tree_value(v);
    } else if constexpr (std::is_same_v<D, Content>) {
      s.content_value(v);
    } else if constexpr (detail::is_optional<D>::value) {
      if (v)
        value(*v);
      else
        s.null_value();
    } else if constexpr (detail::is_vector<D>::value) {
      s.begin_array();
      for (const auto& e : v) value(e);
      s.end_array();
    } else if constexpr (detail::is_string_map<D>::value) {
      s.begin_object();
      for (const auto& [k, e] : v) {
        s.key(k);
        value(e);
      }
      s.end_object();
    } else {
      write_json(s, v);  // found by ADL for record types
    }
  }
  // key + value.
  template <class T>
  void field(std::string_view k, const T& v) {
    static_cast<S&>(*this).key(k);
    value(v);
  }
};

// ---- The compact streaming writer ----

// Appends compact JSON to a std::string it owns (or to one given by reference). Commas and colons are placed
// automatically; the caller keeps calls balanced (begin/end, key before each object member value).
class Writer : public SinkOps<Writer> {
 public:
  Writer() : out_(&own_) {}
  // Appends to `out` (which must outlive the writer).
  explicit Writer(std::string& out) : out_(&out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void begin_object() { sep(), out_->push_back('{'), comma_ = false; }
  void end_object() { out_->push_back('}'), comma_ = true; }
  void begin_array() { sep(), out_->push_back('['), comma_ = false; }
  void end_array() { out_->push_back(']'), comma_ = true; }
  void key(std::string_view k);
  void null_value() { put_literal("null", 4); }
  void bool_value(bool b) {
    if (b)
      put_literal("true", 4);
    else
      put_literal("false", 5);
  }
  void int_value(std::int64_t v);
  void uint_value(std::uint64_t v);
  void float_value(double d) { sep(), append_f64(*out_, d), comma_ = true; }
  void string_value(std::string_view s);
  // A value tree, objects sorted.
  void tree_value(const Value& v);
  void tree_value(const Object& o);
  void tree_value(const Array& a);
  // Buffered content, entries in their stored order.
  void content_value(const Content& c);
  // Pre-formed JSON text (must be one valid JSON value), written as it stands.
  void raw_value(std::string_view json_text) { sep(), out_->append(json_text), comma_ = true; }

  const std::string& str() const noexcept { return *out_; }
  // Moves the text out (only for a writer that owns its buffer).
  std::string take() { return std::move(own_); }
  void reserve(std::size_t n) { out_->reserve(n); }

 private:
  void sep() {
    if (comma_) out_->push_back(',');
  }
  void put_literal(const char* s, std::size_t n);
  std::string own_;
  std::string* out_;
  bool comma_ = false;
};

// ---- The value-tree builder ----

// Builds a Value from sink calls. Object members go into std::map (sorted keys; a repeated key keeps the
// last value).
class ValueBuilder : public SinkOps<ValueBuilder> {
 public:
  ValueBuilder() = default;
  ValueBuilder(const ValueBuilder&) = delete;
  ValueBuilder& operator=(const ValueBuilder&) = delete;

  void begin_object() { open(Value::object()); }
  void end_object() { close(); }
  void begin_array() { open(Value::array()); }
  void end_array() { close(); }
  void key(std::string_view k) { key_.assign(k); }
  void null_value() { put(Value()); }
  void bool_value(bool b) { put(Value(b)); }
  void int_value(std::int64_t v) { put(Value(v)); }
  void uint_value(std::uint64_t v) { put(Value(v)); }
  void float_value(double d) { put(Value(d)); }
  void string_value(std::string_view s) { put(Value(s)); }
  void tree_value(const Value& v) { put(v); }
  void tree_value(Value&& v) { put(std::move(v)); }
  void tree_value(const Object& o) { put(Value(o)); }
  void tree_value(const Array& a) { put(Value(a)); }
  void content_value(const Content& c);

  // The finished value (the builder is empty afterwards).
  Value take() { return std::move(root_); }

 private:
  Value* put(Value v);
  void open(Value v) { stack_.push_back(put(std::move(v))); }
  void close() { stack_.pop_back(); }
  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
};

// ---- The sorted writer, indented or compact ----

// Writes the text of what a ValueBuilder would build from the same calls, without building the tree:
// object keys in ascending byte order, a repeated key keeping its last value, value trees and content
// written as the tree's writers write them. Members are written in call order and an object whose keys
// came out of order is rearranged once at its end.
//
// The caller keeps calls balanced, with a key before each object member's value.
// Form::Text writes the indented text of to_pretty_string. Form::StringBody writes that text escaped as
// the inside of a JSON string literal (no quotes): the bytes append_quoted(out, text) puts between its
// quotes. Form::Compact writes the compact text of to_string (no white space).
class PrettyWriter : public SinkOps<PrettyWriter> {
 public:
  enum class Form { Text, StringBody, Compact };
  // Appends to `out` (which must outlive the writer).
  explicit PrettyWriter(std::string& out, Form form = Form::Text)
      : out_(&out), body_(form == Form::StringBody), compact_(form == Form::Compact) {}
  PrettyWriter(const PrettyWriter&) = delete;
  PrettyWriter& operator=(const PrettyWriter&) = delete;

  // The calling thread's compact writer, set to append to `out`, for the lease's lifetime; a writer
  // of its own when the thread's is in use already.
  class Lease {
   public:
    explicit Lease(std::string& out);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PrettyWriter& operator*() { return *w_; }

   private:
    PrettyWriter* w_;
    bool own_;
  };

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void null_value() { literal("null"); }
  void bool_value(bool b) { literal(b ? std::string_view("true") : std::string_view("false")); }
  void int_value(std::int64_t v);
  void uint_value(std::uint64_t v);
  void float_value(double d);
  void string_value(std::string_view s);
  void tree_value(const Value& v);
  void tree_value(const Object& o);
  void tree_value(const Array& a);
  void content_value(const Content& c);

 private:
  struct Frame {
    bool object;
    std::size_t start;        // just after the opening bracket
    std::size_t first_entry;  // this object's members in entries_
    std::size_t key_start;    // and their keys in keys_
    std::size_t count = 0;
  };
  // One object member's text: from the line break before its key to the end of its value.
  struct Entry {
    std::size_t key_off, key_len;
    std::size_t begin, end;
  };
  void before_value();
  std::size_t level() const { return stack_.size(); }
  void newline(std::size_t depth);
  void quote();
  void put_string(std::string_view s);
  void colon();  // between a key and its value
  void literal(std::string_view text);
  void tree_at(const Value& v, std::size_t depth);
  void object_at(const Object& o, std::size_t depth);
  void array_at(const Array& a, std::size_t depth);
  std::string_view key_of(const Entry& e) const { return std::string_view(keys_).substr(e.key_off, e.key_len); }

  std::string* out_;
  bool body_;
  bool compact_;
  std::vector<Frame> stack_;
  std::vector<Entry> entries_;
  std::string keys_;
  std::vector<std::vector<std::uint32_t>> orders_;  // by member count: the last sorted order
  std::string scratch_;
};

template <class S>
concept Sink = std::derived_from<S, SinkOps<S>> && requires(S& s) {
  s.begin_object();
  s.end_object();
  s.key(std::string_view{});
  s.null_value();
};

// Runs `fn(Writer&)` and returns the text.
template <class F>
std::string write_to_string(F&& fn) {
  Writer w;
  fn(w);
  return w.take();
}
// Runs `fn(ValueBuilder&)` and returns the value.
template <class F>
Value build_value(F&& fn) {
  ValueBuilder b;
  fn(b);
  return b.take();
}

// Runs `fn(PrettyWriter&)` and returns the text: the same as to_pretty_string(build_value(fn)).
template <class F>
std::string write_pretty(F&& fn) {
  std::string out;
  PrettyWriter w(out);
  fn(w);
  return out;
}
// Runs `fn(PrettyWriter&)` in the compact form and returns the text: the same as
// to_string(build_value(fn)), keys sorted, without the tree's allocations.
// The thread's writer is reused, so that its buffers and the key orders it found are kept from one
// record to the next (a nested call gets a writer of its own).
template <class F>
std::string write_sorted(F&& fn) {
  std::string out;
  out.reserve(1024);
  PrettyWriter::Lease w(out);
  fn(*w);
  return out;
}

// Compact text of a value tree (sorted keys) / of buffered content (stored order).
std::string to_string(const Value& v);
std::string to_string(const Content& c);
void append_json(std::string& out, const Value& v);

// Indented text: two spaces per level, one member or element per line, ": " after keys, "[]" and "{}" for
// empty containers, no trailing newline. The Value form sorts keys; the Content form keeps its entry order
// (json::prettify in parse.hpp reformats a JSON text, e.g. a record's direct-writer output, keeping its order).
std::string to_pretty_string(const Value& v);
std::string to_pretty_string(const Content& c);

}  // namespace tolvane_core::json
