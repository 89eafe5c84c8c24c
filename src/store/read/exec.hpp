// Internal helpers of the query implementations: stepping a bound statement through a row
// mapping, with every SQLite failure reported as StoreError::Sqlite.
#pragma once

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/expected.hpp"
#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace tolvane_store::read::detail {

// Every row, mapped; the first failure ends the read with nothing returned.
template <class Map>
auto collect(Statement& st, Map map)
    -> std::expected<std::vector<typename std::invoke_result_t<Map, const Statement&>::value_type>,
                     StoreError> {
  using T = typename std::invoke_result_t<Map, const Statement&>::value_type;
  std::vector<T> out;
  for (;;) {
    TV_LET(auto more, st.step());
    if (!more) break;
    TV_LET(auto v, map(std::as_const(st)));
    out.push_back(std::move(v));
  }
  return out;
}

// The first row, mapped, or none.
template <class Map>
auto first(Statement& st, Map map)
    -> std::expected<std::optional<typename std::invoke_result_t<Map, const Statement&>::value_type>,
                     StoreError> {
  using T = typename std::invoke_result_t<Map, const Statement&>::value_type;
  TV_LET(auto more, st.step());
  if (!more) return std::optional<T>();
  TV_LET(auto v, map(std::as_const(st)));
  return std::optional<T>(std::move(v));
}

}  // namespace tolvane_store::read::detail

