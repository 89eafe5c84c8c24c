// The JSON value tree.
#include "core/json/value.hpp"

#include "core/json/write.hpp"

namespace tolvane_core::json {

std::string_view kind_name(Kind k) noexcept {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::UInt: return "uint";
    case Kind::Float: return "float";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  // Reached only for a number outside the enumerators, since each enumerator returns above.
  return "?";
}

Value Value::object(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  Object o;
  for (const auto& [k, v] : entries) o.insert_or_assign(std::string(k), v);
  return Value(std::move(o));
}

// Only the Int kind is looked at: a non-negative integer that fits int64 is stored as Int, so a
// UInt is too large by construction. A Float such as 5.0 is refused too. On false, `out` keeps its
// old value.
bool Value::get_i64(std::int64_t& out) const noexcept {
  if (const auto* i = if_int()) {
    out = *i;
    return true;
  }
  return false;
}

// Integers beyond 2^53 may be rounded to the nearest double: 9007199254740993 comes out as
// 9007199254740992. On false, `out` is left alone.
bool Value::get_f64(double& out) const noexcept {
  switch (kind()) {
    case Kind::Int: out = static_cast<double>(as_int()); return true;
    case Kind::UInt: out = static_cast<double>(as_uint()); return true;
    case Kind::Float: out = as_float(); return true;
    default: return false;
  }
}

const Value* Value::find(std::string_view key) const noexcept {
  const Object* o = if_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) noexcept {
  Object* o = if_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  // Only null turns into an object; on a number, string or array, as_object() below throws
  // std::bad_variant_access.
  if (is_null()) v_ = Object{};
  Object& o = as_object();
  auto it = o.find(key);
  // The std::string key is built only when the lookup missed. A new member starts as null, so
  // chained indexing can turn it into an object in turn.
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

std::size_t Value::size() const noexcept {
  if (const Array* a = if_array()) return a->size();
  if (const Object* o = if_object()) return o->size();
  return 0;
}

std::string Value::dump() const { return to_string(*this); }

}  // namespace tolvane_core::json
