// The JSON value tree.
//
// A Value is null, a boolean, an integer (signed or unsigned 64-bit, kept exactly), a 64-bit float, a string,
// an array or an object. Objects are std::map with std::less<> so their keys are always in ascending byte
// order, whatever order they were built or read in; a value tree therefore always writes sorted keys.
//
// Integers are normalised: a non-negative integer that fits int64 is always Kind::Int; Kind::UInt only holds
// values above INT64_MAX. So Value(5u) == Value(5). Integers and floats never compare equal (1 != 1.0), and
// the kind read from text is kept (5.0 is a Float), because integer fields refuse "5.0".
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvane_core::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

// "null", "bool", "int", "uint", "float", "string", "array", "object" (for diagnostics).
std::string_view kind_name(Kind k) noexcept;

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Value(U u) noexcept {
    if (static_cast<std::uint64_t>(u) <= static_cast<std::uint64_t>(INT64_MAX))
      v_ = static_cast<std::int64_t>(u);
    else
      v_ = static_cast<std::uint64_t>(u);
  }
  Value(double d) noexcept : v_(d) {}
  Value(float d) noexcept : v_(static_cast<double>(d)) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) noexcept : v_(std::move(a)) {}
  Value(Object o) noexcept : v_(std::move(o)) {}

  // An empty array / object.
  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }
  // Builds an object from (key, value) pairs; a later duplicate key replaces the earlier value.
  static Value object(std::initializer_list<std::pair<std::string_view, Value>> entries);

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_int() const noexcept { return kind() == Kind::Int; }
  bool is_uint() const noexcept { return kind() == Kind::UInt; }
  bool is_integer() const noexcept { return is_int() || is_uint(); }
  bool is_float() const noexcept { return kind() == Kind::Float; }
  bool is_number() const noexcept { return is_integer() || is_float(); }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Checked accessors: return nullptr when the kind differs.
  const bool* if_bool() const noexcept { return std::get_if<bool>(&v_); }
  const std::int64_t* if_int() const noexcept { return std::get_if<std::int64_t>(&v_); }
  const std::uint64_t* if_uint() const noexcept { return std::get_if<std::uint64_t>(&v_); }
  const double* if_float() const noexcept { return std::get_if<double>(&v_); }
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&v_); }
  std::string* if_string() noexcept { return std::get_if<std::string>(&v_); }
  const Array* if_array() const noexcept { return std::get_if<Array>(&v_); }
  Array* if_array() noexcept { return std::get_if<Array>(&v_); }
  const Object* if_object() const noexcept { return std::get_if<Object>(&v_); }
  Object* if_object() noexcept { return std::get_if<Object>(&v_); }

  // Unchecked accessors (the kind must match; std::bad_variant_access otherwise).
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Numeric views: the value as int64 when it is an integer that fits; as double for any number.
  bool get_i64(std::int64_t& out) const noexcept;
  bool get_f64(double& out) const noexcept;

  // Object member lookup; nullptr when this is not an object or the key is absent.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  // Object member access, turning a null value into an empty object first (like a builder).
  Value& operator[](std::string_view key);

  // Number of elements of an array or members of an object; 0 otherwise.
  std::size_t size() const noexcept;

  friend bool operator==(const Value& a, const Value& b) noexcept { return a.v_ == b.v_; }

  // Compact JSON text of this value (sorted keys); shorthand for json::to_string(*this).
  std::string dump() const;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

}  // namespace tolvane_core::json
