// Buffered content.
#include "core/json/content.hpp"

#include "core/json/error.hpp"

namespace tolvane_core::json {

// The factories start from null and set the kind together with the one member that belongs to it.
// The three number members share a union, so the kind must name the one last written.
Content Content::boolean(bool b) {
  Content c;
  c.kind_ = Kind::Bool;
  c.b_ = b;
  return c;
}
Content Content::integer(std::int64_t v) {
  Content c;
  c.kind_ = Kind::Int;
  c.i_ = v;
  return c;
}
Content Content::unsigned_integer(std::uint64_t v) {
  // Small values go through integer so that a number has one form whichever factory made it: 5
  // from either compares equal.
  if (v <= static_cast<std::uint64_t>(INT64_MAX)) return integer(static_cast<std::int64_t>(v));
  Content c;
  c.kind_ = Kind::UInt;
  c.u_ = v;
  return c;
}
// A whole number stays a float here, so 1.0 does not become the integer 1.
Content Content::floating(double d) {
  Content c;
  c.kind_ = Kind::Float;
  c.d_ = d;
  return c;
}
Content Content::string(std::string s) {
  Content c;
  c.kind_ = Kind::String;
  c.s_ = std::move(s);
  return c;
}
Content Content::array(std::vector<Content> items) {
  Content c;
  c.kind_ = Kind::Array;
  c.items_ = std::move(items);
  return c;
}
Content Content::object(std::vector<Entry> entries) {
  Content c;
  c.kind_ = Kind::Object;
  c.entries_ = std::move(entries);
  return c;
}

// Copies the whole tree by calling itself for nested values, so stack use grows with the nesting
// depth.
Content Content::from_value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return Content();
    case Kind::Bool: return boolean(v.as_bool());
    case Kind::Int: return integer(v.as_int());
    case Kind::UInt: return unsigned_integer(v.as_uint());
    case Kind::Float: return floating(v.as_float());
    case Kind::String: return string(v.as_string());
    case Kind::Array: {
      std::vector<Content> items;
      items.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) items.push_back(from_value(e));
      return array(std::move(items));
    }
    case Kind::Object: {
      std::vector<Entry> entries;
      entries.reserve(v.as_object().size());
      for (const auto& [k, e] : v.as_object()) entries.emplace_back(k, from_value(e));
      return object(std::move(entries));
    }
  }
  return Content();
}

// Scans in input order, so a repeated key yields its first value, while to_value keeps the last:
// for a:1, a:2 this finds 1 and the value tree holds 2. The pointer refers into this object's
// entries and is lost when they are changed or destroyed.
const Content* Content::find(std::string_view key) const noexcept {
  for (const auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

Value Content::to_value() const {
  switch (kind_) {
    case Kind::Null: return Value();
    case Kind::Bool: return Value(b_);
    case Kind::Int: return Value(i_);
    case Kind::UInt: return Value(u_);
    case Kind::Float: return Value(d_);
    case Kind::String: return Value(s_);
    case Kind::Array: {
      Array a;
      a.reserve(items_.size());
      for (const auto& e : items_) a.push_back(e.to_value());
      return Value(std::move(a));
    }
    case Kind::Object: {
      Object o;
      // Assigning over an existing key is what makes the last of several repeated entries win.
      for (const auto& [k, e] : entries_) o.insert_or_assign(k, e.to_value());
      return Value(std::move(o));
    }
  }
  return Value();
}

// The kind selects both the wording and the member to read; arrays and objects are named without
// their contents.
std::string Content::unexpected() const {
  switch (kind_) {
    case Kind::Null: return unexpected_null();
    case Kind::Bool: return unexpected_bool(b_);
    case Kind::Int: return unexpected_int(i_);
    case Kind::UInt: return unexpected_uint(u_);
    case Kind::Float: return unexpected_float(d_);
    case Kind::String: return unexpected_string(s_);
    case Kind::Array: return unexpected_seq();
    case Kind::Object: return unexpected_map();
  }
  return "?";
}

bool operator==(const Content& a, const Content& b) noexcept {
  // Kinds are compared first, so the integer 1 and the float 1.0 differ, and the union is read
  // only through the member both sides hold.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return a.b_ == b.b_;
    case Kind::Int: return a.i_ == b.i_;
    case Kind::UInt: return a.u_ == b.u_;
    // Follows floating-point rules, so content holding NaN is not equal even to itself.
    case Kind::Float: return a.d_ == b.d_;
    case Kind::String: return a.s_ == b.s_;
    case Kind::Array: return a.items_ == b.items_;
    // Entries are compared in sequence, so the same keys in another order, or with an extra
    // repeat, make objects unequal.
    case Kind::Object: return a.entries_ == b.entries_;
  }
  return false;
}

}  // namespace tolvane_core::json
