// Small helpers of the write-command bodies: error propagation, id blobs, compact JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "core/id.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/time.hpp"
#include "store/commands/commands.hpp"
#include "store/sqlite.hpp"

namespace tolvane_store::writer::detail {

inline sqlite::Blob blob(const tolvane_core::Id& id) {
  return sqlite::Blob{std::as_bytes(std::span(id.bytes))};
}

// The id held by a 16-byte BLOB column; none for any other length.
inline std::optional<tolvane_core::Id> id_from_blob(std::span<const std::byte> b) {
  if (b.size() != 16) return std::nullopt;
  tolvane_core::Id id;
  std::memcpy(id.bytes.data(), b.data(), 16);
  return id;
}

inline int64_t now() { return tolvane_core::now_micros(); }

inline std::string compact(const tolvane_core::json::Value& v) { return tolvane_core::json::to_string(v); }
inline std::string compact(const tolvane_core::json::Object& o) {
  return tolvane_core::json::write_to_string([&](auto& w) { w.value(o); });
}

// a - b without overflow, saturated to the int64 range.
inline int64_t saturating_sub(int64_t a, int64_t b) {
  __int128 d = static_cast<__int128>(a) - static_cast<__int128>(b);
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The key of a run's key-value entries: "run.input:<id>", "run.checkpoints:<id>".
inline std::string run_key(std::string_view prefix, int64_t run_id) {
  std::string k(prefix);
  k += std::to_string(run_id);
  return k;
}

// Row ids that are never given twice. SQLite gives a new row the largest id of its table plus
// one, so the id of a row deleted at the end of the table comes back. For tables whose ids a
// peer or another row keeps after a delete (a worker's registration, the schedule_id and
// backfill_id of runs, flow ids in worker reports, the key-value entries of rules), the highest
// id ever given is also kept under the key-value entry "ids.<table>", and an insert takes the
// next id above both. Runs and task runs, made far more often, keep their mark where runs are
// deleted instead (keep_run_ids in commands.hpp), so that creating one writes nothing more.
struct IdMark {
  SqlText next;  // the id for the next insert
  SqlText note;  // ?1 = an id now in use, ?2 = now: raises the mark to it
};
#define TV_ID_MARK(table)                                                                                  \
  ::tolvane_store::writer::detail::IdMark {                                                               \
    "SELECT MAX(COALESCE((SELECT MAX(id) FROM " table "), 0), "                                          \
    "COALESCE((SELECT CAST(value AS INTEGER) FROM kv WHERE key = 'ids." table "'), 0)) + 1",               \
        "INSERT INTO kv (key, value, updated_at) VALUES ('ids." table "', ?1, ?2) "                       \
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at "        \
        "WHERE CAST(kv.value AS INTEGER) < CAST(excluded.value AS INTEGER)"                                \
  }
inline constexpr IdMark kWorkerIds = TV_ID_MARK("worker");
inline constexpr IdMark kScheduleIds = TV_ID_MARK("schedule");
inline constexpr IdMark kBackfillIds = TV_ID_MARK("backfill");
inline constexpr IdMark kRuleIds = TV_ID_MARK("rule");
inline constexpr IdMark kFlowIds = TV_ID_MARK("flow");
#undef TV_ID_MARK

inline std::expected<int64_t, StoreError> next_row_id(Connection& c, const IdMark& m) {
  TV_LET(auto st, c.cached(m.next));
  TV_LET(auto id, st.one_int64());
  return id;
}

inline std::expected<void, StoreError> note_row_id(Connection& c, const IdMark& m, int64_t id) {
  TV_LET(auto st, c.cached(m.note));
  TV_TRY(st.bind_all(std::to_string(id), now()));
  TV_TRY(st.run());
  return {};
}

// The floor bound to a run or task-run insert (see keep_run_ids in commands.hpp): none while
// SQLite's own choice of id is safe, which the insert then keeps.
inline std::optional<int64_t> id_floor(int64_t floor) {
  return floor > 0 ? std::optional<int64_t>(floor) : std::nullopt;
}

inline bool is_constraint(const StoreError& e) {
  auto* s = e.get<error::SqliteError>();
  return s && (s->code & 0xff) == 19;
}

// The rows of a statement that answers (state type, count) of task runs: a task run without a
// state counts as "Pending".
inline Result<TaskRunStates> task_run_state_rows(sqlite::Statement& st) {
  TaskRunStates out;
  for (;;) {
    TV_LET(auto row, st.step());
    if (!row) break;
    out.emplace_back(st.column_opt_text(0).value_or("Pending"), st.column_int64(1));
  }
  return out;
}

}  // namespace tolvane_store::writer::detail
