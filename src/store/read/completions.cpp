#include "store/read/completions.hpp"

#include "store/read/exec.hpp"
#include "store/row.hpp"
#include "store/store.hpp"

namespace tolvane_store::read {

std::expected<std::unordered_map<int64_t, int64_t>, StoreError> last_completed_end_times(
    Store& store, std::span<const int64_t> flow_ids) {
  using Map = std::unordered_map<int64_t, int64_t>;
  if (flow_ids.empty()) return Map{};
  return store.with_reader([&](Connection& c) -> std::expected<Map, StoreError> {
    Map out;
    for (int64_t flow : flow_ids) {
      // The newest of the two kinds, each the last entry of its own range of the flow's state
      // index: a flow whose runs never complete costs two look-ups, not a walk over its runs.
      TV_LET(auto st, c.cached(
          "SELECT end_time FROM run WHERE id = (SELECT MAX(id) FROM (SELECT MAX(id) AS id FROM run WHERE "
          "flow_id = ?1 AND state_type = 'Completed' UNION ALL SELECT MAX(id) FROM run WHERE flow_id = ?1 AND "
          "state_type IS NULL))"));
      TV_TRY(st.bind(1, flow));
      TV_LET(auto end, detail::first(st, [](const Statement& s) { return row::get_opt_i64(s, 0); }));
      if (end && *end) out[flow] = **end;
    }
    return out;
  });
}

}  // namespace tolvane_store::read
