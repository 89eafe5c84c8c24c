// The record-reader framework: typed reading of JSON text or buffered content with the standard error texts.
//
// A Reader reads one value at a time, either straight from text (no value tree is built; errors carry the
// position " at line L column C") or from buffered Content (errors carry no position). Record code is written
// once for both. Reading a record is declarative:
//
//   struct Resource { std::string kind; std::string id; std::optional<std::string> name; };
//
//   const json::Record<Resource>& resource_record() {
//     static const json::Record<Resource> r("Resource", {
//         json::field<&Resource::kind>("kind", json::required),
//         json::field<&Resource::id>("id", json::required),
//         json::field<&Resource::name>("name"),          // optional: keeps its default when absent
//     });
//     return r;
//   }
//   void read_json(json::Reader& r, Resource& out) { r.read_record(resource_record(), out); }   // ADL hook
//
//   std::expected<Resource, json::Error> res = json::read_text<Resource>(text);
//
// Rules the record reader applies (object form): keys match exactly; unknown keys are skipped (their values
// must still be well-formed); a key given twice fails at its second occurrence with "duplicate field `k`";
// after the closing brace the required fields are checked in field order ("missing field `k`"). Fields that
// are not required keep the value the object had before reading (default member initialisers).
// Positional form (a JSON array, unless the record refuses it): elements are the fields in order; an array
// that ends before a required field fails "invalid length <index of that field>, expected struct X with N
// elements"; surplus elements fail "trailing characters" in text (the length error above with the element
// count under ReadOptions::surplus_as_length) and "invalid length <n>, expected <N> elements in sequence" in
// content. Any other value: "invalid type: <found>, expected struct X".
//
// Value rules (read_json overloads for built-in types; expected texts in parentheses):
//   signed/unsigned integers ("i64", "i32", "u32", "u64", ...): JSON integers only; 5.0 and 5e0 are an invalid
//     type ("floating point `5.0`"); out of range is an invalid value ("integer `-1`").
//   double ("f64"): any JSON number.  bool ("a boolean").  std::string ("a string").
//   std::optional<T>: null is absent, else T.  std::optional<std::optional<T>>: absent / null / value apart.
//   std::vector<T> ("a sequence").
//   std::map<std::string, T> and Object ("a map").  Value and Content: any JSON value.
// User types provide `void read_json(json::Reader&, T&)` in their own namespace (found by ADL).
//
// Errors inside the framework are thrown as json::ReadFailure and caught by the entry points (read_text,
// read_content, read_value, Reader::run); no exception leaves them. Custom readers raise errors with
// Reader::fail and friends. In text, an error raised by fail() takes the position where the reader stands; an
// error without a position (e.g. from a content reader nested in a text read) takes the position at the end
// of the innermost enclosing object or array scope, as the outer reader reaches it (see Reader::raise).
//
// Paths: with ReadOptions::track_path the error also carries the path of the offending value (keys joined by
// ".", array indices in "[i]"), e.g. "events[3].kind"; Error::to_string() then prints "<path>: <message>".
// Errors about a record as a whole (missing, duplicate, length) are reported at the record's own path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/content.hpp"
#include "core/json/error.hpp"
#include "core/json/value.hpp"

namespace tolvane_core::json {

// The exception that carries an Error through a read; caught by the entry points.
struct ReadFailure {
  Error error;
  bool path_set = false;
};

// A non-owning reference to a callable (valid for the duration of the call it is passed to).
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef>)
  FnRef(F&& f) noexcept  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

struct ReadOptions {
  bool track_path = false;
  // In text, surplus elements of a record's positional form fail "invalid length <n>, expected struct X
  // with N elements" (a data error, n counting every element) instead of "trailing characters": for
  // request bodies, where such an array is well-formed JSON of the wrong shape.
  bool surplus_as_length = false;
};

// What the next value is, without consuming it. In text, `Other` is a byte that starts no JSON value and
// `End` the end of the input.
enum class Next : std::uint8_t { Null, Bool, Number, String, Array, Object, Other, End };

class RecordBase;
template <class T>
class Record;
struct ReaderImpl;

class Reader {
 public:
  // A reader over JSON text (which must outlive the reader). Nothing is read yet.
  explicit Reader(std::string_view text, ReadOptions opts = {});
  // A reader over buffered content (which must outlive the reader); errors have no position.
  explicit Reader(const Content& content, ReadOptions opts = {});
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool is_text() const noexcept { return text_mode_; }
  const ReadOptions& options() const noexcept { return opts_; }

  // ---- Looking ahead ----
  // In text, skips white space first. In content, describes the current value.
  Next peek();
  // The current buffered value (content readers only; nullptr in text).
  const Content* current() const noexcept { return text_mode_ ? nullptr : cur_; }

  // ---- Primitive values (each consumes one value or throws) ----
  bool read_bool();
  std::int64_t read_i64();
  std::uint64_t read_u64();
  // Any integer type: range-checked, `expected` such as "u32" (defaults to the Rust-style name of I).
  template <class I>
  I read_int(std::string_view expected = {});
  double read_f64();
  std::string read_string();
  // A string as a view, valid until the next read call on this reader (no copy when it has no escapes).
  std::string_view read_str();
  // Consumes a null and returns true when the next value is null; otherwise consumes nothing.
  bool read_null();
  // Any value, as a tree (objects sorted, a repeated key keeps the last value).
  Value read_value();
  // Any value, buffered (entries in input order, repeated keys kept).
  Content read_content();
  // Any value, checked for well-formedness in text and discarded.
  void skip();

  // ---- Containers ----
  // Reads an array, calling each(reader, index) once per element; each must consume exactly one value.
  // A non-array fails "invalid type: <found>, expected <expected>".
  void read_array(std::string_view expected, FnRef<void(Reader&, std::size_t)> each);
  // Reads an object, calling each(reader, key) once per member (repeated keys included); each must consume
  // the member's value. `key` is valid during the call. A non-object fails as an invalid type.
  void read_object(std::string_view expected, FnRef<void(Reader&, std::string_view)> each);

  // Reads a record (object or positional form) into `out`; see the top of this file. When `leftovers` is given,
  // members with unknown keys are collected there as buffered content instead of being skipped (the source
  // order, repeated keys kept), for records that hold another record flattened into their own object.
  template <class T>
  void read_record(const Record<T>& record, T& out, std::vector<Content::Entry>* leftovers = nullptr);

  // Reads a tagged record's head: an object that names its variant under `tag` anywhere among its keys, or an
  // array whose first element is the variant. The variant is matched against `variants` (its index is
  // returned); the other members (object form, source order, repeated keys kept) or the other elements
  // (array form) are returned buffered, to be read with a content Reader once the variant is known:
  //   auto head = r.read_tagged("kind", {"cron", "interval"}, "internally tagged enum Schedule");
  //   Reader fields(head.rest);  ...  fields.read_record(cron_record(), cron);
  // An error of `fields` propagates through `r` without a position of its own: at the top level it keeps none;
  // nested inside an object or array that `r` reads from text, it takes the position where that scope ends.
  // Errors (found while scanning, so positioned in text): a second tag "duplicate field `kind`"; a tag that is
  // not a string "invalid type: <found>, expected variant identifier" (in content a non-negative integer is a
  // variant index: "invalid value: integer `4`, expected variant index 0 <= i < 4" when too large); an unknown
  // name "unknown variant `x`, expected one of ..."; no tag (or an empty array) "missing field `kind`"; any
  // other value "invalid type: <found>, expected <expecting>". With path tracking, tag errors are reported at
  // the tag member ("kind", or "[0]" in the array form).
  struct Tagged {
    std::size_t variant = 0;
    bool positional = false;  // read from the array form
    Content rest;             // an object (object form) or an array (array form)
  };
  Tagged read_tagged(std::string_view tag, std::span<const std::string_view> variants,
                     std::string_view expecting);
  Tagged read_tagged(std::string_view tag, std::initializer_list<std::string_view> variants,
                     std::string_view expecting) {
    return read_tagged(tag, std::span<const std::string_view>(variants.begin(), variants.size()), expecting);
  }
  // Reads a variant identifier (the tag value above) and returns its index.
  std::size_t read_variant(std::span<const std::string_view> variants);

  // ---- Errors (all throw ReadFailure) ----
  // A data error; in text it takes the current position (an error that already has one keeps it).
  [[noreturn]] void fail(std::string message);
  [[noreturn]] void fail(Error error);
  // Throws the error as it stands. In text, an error without a position then takes the position where the
  // innermost enclosing object or array scope stands when the error passes it (after white space, and after the
  // closing bracket when that comes next): use it to pass on errors of a content reader nested in a text read.
  [[noreturn]] void raise(Error error);
  // "invalid type: <found>, expected <expected>", found describing the next value (which is consumed as far as
  // needed to describe it: a scalar entirely, an array or object not at all).
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  // "invalid value: <found>, expected <expected>".
  [[noreturn]] void fail_invalid_value(std::string_view found, std::string_view expected);
  // An error at the next byte (text: the position of the next non-blank byte), e.g. "expected value" for a
  // value of a kind a custom reader does not accept at all. Category Syntax unless given.
  [[noreturn]] void fail_at_next(std::string message, Error::Category category = Error::Category::Syntax);

  // ---- Paths ----
  // Segments pushed by the framework for fields and elements; custom readers may push their own.
  void push_key(std::string_view key);
  void push_index(std::size_t index);
  void pop_path() noexcept;
  std::string current_path() const;

  // Runs `fn(*this)` and returns its error, if any, as a value (for custom entry points).
  std::expected<void, Error> run(FnRef<void(Reader&)> fn);
  // Fails "trailing characters" unless only white space is left (text); no-op for content.
  void finish();

  // Internal: the record core shared by every Record<T>. Fields with a void* reader are read into `out`
  // directly, the others through `read_field`.
  void read_record_impl(const RecordBase& rec, void* out, FnRef<void(Reader&, std::size_t)> read_field,
                        std::vector<Content::Entry>* leftovers);

 private:
  friend struct ReaderImpl;
  struct RecordCall;
  // The four shapes a record is read from: an object or a positional array, as parsed content or
  // as text.
  void record_from_content_object(const RecordCall& call);
  void record_from_content_array(const RecordCall& call);
  void record_from_text_object(const RecordCall& call, ReaderImpl& t);
  void record_from_text_array(const RecordCall& call, ReaderImpl& t);

  struct PathSeg {
    std::string key;  // empty with index != npos for array positions
    std::size_t index = static_cast<std::size_t>(-1);
  };

  // Text state.
  const char* begin_ = nullptr;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  int depth_ = 0;
  std::string scratch_;
  // Content state.
  const Content* cur_ = nullptr;
  bool text_mode_ = true;
  ReadOptions opts_;
  std::vector<PathSeg> path_;
};

// ---- Records ----

enum class Presence : std::uint8_t { Defaulted, Required };
inline constexpr Presence required = Presence::Required;
inline constexpr Presence defaulted = Presence::Defaulted;

template <class T>
struct Field {
  std::string_view name;
  Presence presence = Presence::Defaulted;
  void (*read)(Reader&, T&) = nullptr;
  // For fields bound to a data member: the same reader taking the record as void* (one call less per field).
  void (*read_erased)(Reader&, void*) = nullptr;
};

struct RecordOptions {
  // Whether the positional (array) form is accepted.
  bool positional = true;
};

// The type-independent part of a record description.
class RecordBase {
 public:
  RecordBase(std::string_view name, std::vector<std::string_view> names, std::vector<bool> required,
             RecordOptions opts, std::vector<void (*)(Reader&, void*)> erased = {});
  std::string_view name() const noexcept { return name_; }
  // "struct <Name>" and "struct <Name> with <N> elements".
  const std::string& expecting() const noexcept { return expecting_; }
  const std::string& expecting_len() const noexcept { return expecting_len_; }
  std::size_t size() const noexcept { return names_.size(); }
  std::string_view field_name(std::size_t i) const noexcept { return names_[i]; }
  bool is_required(std::size_t i) const noexcept { return required_[i]; }
  bool positional() const noexcept { return opts_.positional; }
  // The void* reader of field i, or nullptr when the field has a typed reader only.
  void (*erased(std::size_t i) const noexcept)(Reader&, void*) { return erased_.empty() ? nullptr : erased_[i]; }
  // Index of a field by key, or npos. `hint` is tried first (keys usually come in field order).
  std::size_t find(std::string_view key, std::size_t hint) const noexcept;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  static constexpr std::size_t kMaxFields = 256;

 private:
  std::string name_;
  std::string expecting_;
  std::string expecting_len_;
  std::vector<std::string_view> names_;
  std::vector<bool> required_;
  RecordOptions opts_;
  std::vector<void (*)(Reader&, void*)> erased_;

 public:
  // The required fields as a bit mask (bit i of word i / 64), for the presence check after an object.
  std::uint64_t required_mask[kMaxFields / 64] = {};
};

template <class T>
class Record : public RecordBase {
 public:
  Record(std::string_view name, std::vector<Field<T>> fields, RecordOptions opts = {})
      : RecordBase(name, names_of(fields), required_of(fields), opts, erased_of(fields)), fields_(std::move(fields)) {}
  const Field<T>& field(std::size_t i) const noexcept { return fields_[i]; }

 private:
  static std::vector<std::string_view> names_of(const std::vector<Field<T>>& f) {
    std::vector<std::string_view> v;
    v.reserve(f.size());
    for (const auto& x : f) v.push_back(x.name);
    return v;
  }
  static std::vector<void (*)(Reader&, void*)> erased_of(const std::vector<Field<T>>& f) {
    std::vector<void (*)(Reader&, void*)> v;
    v.reserve(f.size());
    for (const auto& x : f) v.push_back(x.read_erased);
    return v;
  }
  static std::vector<bool> required_of(const std::vector<Field<T>>& f) {
    std::vector<bool> v;
    v.reserve(f.size());
    for (const auto& x : f) v.push_back(x.presence == Presence::Required);
    return v;
  }
  std::vector<Field<T>> fields_;
};

// ---- Built-in value readers ----

namespace detail {
template <class I>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

// Reads an integer in [min, max] (signed) or [0, max] (unsigned) with the standard texts; returns the value's
// 64 bits (int64 for signed, uint64 for unsigned).
std::uint64_t read_int_range(Reader& r, std::string_view expected, bool is_signed, std::int64_t min,
                             std::uint64_t max);

template <class I>
I Reader::read_int(std::string_view expected) {
  static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
  if constexpr (std::is_same_v<I, std::int64_t>) {
    if (expected.empty()) return read_i64();
  }
  if (expected.empty()) expected = detail::int_name<I>();
  return static_cast<I>(read_int_range(*this, expected, std::is_signed_v<I>,
                                       static_cast<std::int64_t>(std::numeric_limits<I>::min()),
                                       static_cast<std::uint64_t>(std::numeric_limits<I>::max())));
}

inline void read_json(Reader& r, bool& v) { v = r.read_bool(); }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
void read_json(Reader& r, I& v) {
  v = r.read_int<I>();
}
inline void read_json(Reader& r, double& v) { v = r.read_f64(); }
inline void read_json(Reader& r, std::string& v) { v.assign(r.read_str()); }
inline void read_json(Reader& r, Value& v) { v = r.read_value(); }
inline void read_json(Reader& r, Content& v) { v = r.read_content(); }
void read_json(Reader& r, Object& v);

template <class T>
void read_json(Reader& r, std::optional<T>& v);
template <class T>
void read_json(Reader& r, std::optional<std::optional<T>>& v);
template <class T, class A>
void read_json(Reader& r, std::vector<T, A>& v);
template <class T, class C, class A>
  requires(!std::is_same_v<T, Value>)
void read_json(Reader& r, std::map<std::string, T, C, A>& v);

template <class T>
void read_json(Reader& r, std::optional<T>& v) {
  if (r.read_null()) {
    v.reset();
    return;
  }
  T inner{};
  read_json(r, inner);
  v = std::move(inner);
}
// Doubly optional (patch fields): a key left out keeps the outer optional empty, an explicit null gives an
// engaged outer optional holding an empty inner one, a value gives both engaged.
template <class T>
void read_json(Reader& r, std::optional<std::optional<T>>& v) {
  if (r.read_null()) {
    v.emplace(std::nullopt);
    return;
  }
  T inner{};
  read_json(r, inner);
  v.emplace(std::move(inner));
}
template <class T, class A>
void read_json(Reader& r, std::vector<T, A>& v) {
  v.clear();
  r.read_array("a sequence", [&](Reader& rr, std::size_t i) {
    if (i == 0) v.reserve(4);  // one allocation for short lists
    T e{};
    read_json(rr, e);
    v.push_back(std::move(e));
  });
}
template <class T, class C, class A>
  requires(!std::is_same_v<T, Value>)
void read_json(Reader& r, std::map<std::string, T, C, A>& v) {
  v.clear();
  r.read_object("a map", [&](Reader& rr, std::string_view k) {
    std::string key(k);  // `k` may not outlive the value's read
    T e{};
    read_json(rr, e);
    if (v.empty() || v.rbegin()->first < key)
      v.emplace_hint(v.end(), std::move(key), std::move(e));
    else
      v.insert_or_assign(std::move(key), std::move(e));
  });
}

namespace detail {
template <class M>
struct member_of;
template <class C, class V>
struct member_of<V C::*> {
  using cls = C;
  using type = V;
};
template <auto M>
void read_member(Reader& r, typename member_of<decltype(M)>::cls& o) {
  read_json(r, o.*M);
}
template <auto M>
void read_member_erased(Reader& r, void* o) {
  read_json(r, static_cast<typename member_of<decltype(M)>::cls*>(o)->*M);
}
}  // namespace detail

// A field read into a data member with its type's read_json.
template <auto M>
Field<typename detail::member_of<decltype(M)>::cls> field(std::string_view name,
                                                          Presence p = Presence::Defaulted) {
  return {name, p, &detail::read_member<M>, &detail::read_member_erased<M>};
}
// A field read by a function of its own.
template <class T>
Field<T> field(std::string_view name, void (*read)(Reader&, T&), Presence p = Presence::Defaulted) {
  return {name, p, read};
}

template <class T>
void Reader::read_record(const Record<T>& record, T& out, std::vector<Content::Entry>* leftovers) {
  read_record_impl(
      record, static_cast<void*>(&out), [&](Reader& r, std::size_t i) { record.field(i).read(r, out); },
      leftovers);
}

// ---- Entry points (no exception leaves them) ----

// Reads one value of type T from text (white space around it allowed, anything else after it fails
// "trailing characters"), with T's read_json.
template <class T>
std::expected<T, Error> read_text(std::string_view text, ReadOptions opts = {}) {
  Reader r(text, opts);
  std::expected<T, Error> out(std::in_place);  // read in place: one named result, no move of the record
  auto ok = r.run([&](Reader& rr) {
    read_json(rr, *out);
    rr.finish();
  });
  if (!ok) out = std::unexpected(std::move(ok.error()));
  return out;
}
// Reads one value of type T from buffered content (errors without position).
template <class T>
std::expected<T, Error> read_content(const Content& c, ReadOptions opts = {}) {
  Reader r(c, opts);
  std::expected<T, Error> out(std::in_place);
  auto ok = r.run([&](Reader& rr) { read_json(rr, *out); });
  if (!ok) out = std::unexpected(std::move(ok.error()));
  return out;
}
// Reads one value of type T from a value tree (objects in key order, errors without position).
template <class T>
std::expected<T, Error> read_value(const Value& v, ReadOptions opts = {}) {
  return read_content<T>(Content::from_value(v), opts);
}

}  // namespace tolvane_core::json
