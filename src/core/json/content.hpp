// Buffered content: a JSON value held as it was read, for records that cannot be read in one pass (tagged
// records that learn their kind from a key anywhere in the object, records flattened into another object).
//
// Unlike Value, an object keeps its entries in input order with repeated keys kept, and numbers keep the kind
// they were read with. Readers over content report errors without a position (see read.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.hpp"

namespace tolvane_core::json {

class Content {
 public:
  using Entry = std::pair<std::string, Content>;

  Content() noexcept = default;  // null
  static Content null() { return Content(); }
  static Content boolean(bool b);
  static Content integer(std::int64_t v);
  // Normalised like Value: values up to INT64_MAX become Kind::Int.
  static Content unsigned_integer(std::uint64_t v);
  static Content floating(double d);
  static Content string(std::string s);
  static Content array(std::vector<Content> items = {});
  static Content object(std::vector<Entry> entries = {});
  // A copy of a value tree (objects come out sorted, without duplicates).
  static Content from_value(const Value& v);

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool is_array() const noexcept { return kind_ == Kind::Array; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }

  bool as_bool() const noexcept { return b_; }
  std::int64_t as_int() const noexcept { return i_; }
  std::uint64_t as_uint() const noexcept { return u_; }
  double as_float() const noexcept { return d_; }
  const std::string& as_string() const noexcept { return s_; }
  std::string& as_string() noexcept { return s_; }
  const std::vector<Content>& items() const noexcept { return items_; }
  std::vector<Content>& items() noexcept { return items_; }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::vector<Entry>& entries() noexcept { return entries_; }

  // First entry with this key (objects only); nullptr otherwise.
  const Content* find(std::string_view key) const noexcept;

  // The value tree of this content: objects sorted, a repeated key keeping its last value.
  Value to_value() const;

  // The "found" text of invalid-type errors for this content: null, boolean `true`, integer `5`, floating
  // point `1.5`, string "x", sequence, map.
  std::string unexpected() const;

  friend bool operator==(const Content& a, const Content& b) noexcept;

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  union {
    std::int64_t i_ = 0;
    std::uint64_t u_;
    double d_;
  };
  std::string s_;
  std::vector<Content> items_;
  std::vector<Entry> entries_;
};

}  // namespace tolvane_core::json
