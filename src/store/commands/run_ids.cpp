// Run and task-run ids that are never given twice: the marks kept where runs are deleted, and
// their reading when the store opens.
#include <algorithm>
#include <atomic>

#include "store/commands/commands.hpp"
#include "store/commands/util.hpp"

namespace tolvane_store::writer {

namespace {

constexpr std::string_view kRunMark = "ids.run";
constexpr std::string_view kTaskRunMark = "ids.task_run";

struct Tops {
  int64_t run = 0;
  int64_t task_run = 0;
};

Result<Tops> tops(Connection& c) {
  TV_LET(auto st, c.cached("SELECT COALESCE((SELECT MAX(id) FROM run), 0), COALESCE((SELECT MAX(id) FROM task_run), 0)"));
  TV_LET(auto row, st.step());
  if (!row) return Tops{};
  return Tops{st.column_int64(0), st.column_int64(1)};
}

Result<std::optional<int64_t>> read_mark(Connection& c, std::string_view key) {
  TV_LET(auto st, c.cached("SELECT CAST(value AS INTEGER) FROM kv WHERE key = ?1"));
  TV_TRY(st.bind(1, key));
  TV_LET(auto row, st.step());
  if (!row) return std::optional<int64_t>{};
  return std::optional<int64_t>(st.column_int64(0));
}

// Raises the mark to `id` (a mark never goes down).
Result<void> raise_mark(Connection& c, std::string_view key, int64_t id) {
  TV_LET(auto st, c.cached(
      "INSERT INTO kv (key, value, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at "
      "WHERE CAST(kv.value AS INTEGER) < CAST(excluded.value AS INTEGER)"));
  TV_TRY(st.bind_all(key, std::to_string(id), detail::now()));
  TV_TRY(st.run());
  return {};
}

// The largest run id that rows kept after a run's deletion still name: a database written while
// run ids could be given again may hold the events, firings and expectations of a run that was
// the newest when it was deleted.
Result<int64_t> largest_run_reference(Connection& c) {
  TV_LET(auto st, c.prepare("SELECT MAX(COALESCE((SELECT MAX(run_id) FROM event), 0), "
                       "COALESCE((SELECT MAX(run_id) FROM rule_firing), 0), "
                       "COALESCE((SELECT MAX(run_id) FROM expectation), 0))"));
  TV_LET(auto row, st.step());
  return row ? st.column_int64(0) : 0;
}

std::atomic<std::uint64_t> g_run_deletions{0};

}  // namespace

std::uint64_t run_deletions() { return g_run_deletions.load(std::memory_order_acquire); }

Result<void> keep_run_ids(Connection& c) {
  g_run_deletions.fetch_add(1, std::memory_order_acq_rel);
  TV_LET(auto top, tops(c));
  auto& floors = c.id_floors();
  if (top.run > 0) {
    TV_TRY(raise_mark(c, kRunMark, top.run));
    floors.run = std::max(floors.run, top.run);
  }
  if (top.task_run > 0) {
    TV_TRY(raise_mark(c, kTaskRunMark, top.task_run));
    floors.task_run = std::max(floors.task_run, top.task_run);
  }
  return {};
}

Result<void> load_run_ids(Connection& c) {
  TV_LET(auto top, tops(c));
  TV_LET(auto run_mark, read_mark(c, kRunMark));
  TV_LET(auto task_run_mark, read_mark(c, kTaskRunMark));
  int64_t run = run_mark.value_or(0);
  if (!run_mark) {
    TV_LET(auto named, largest_run_reference(c));
    if (named > top.run) {
      TV_TRY(raise_mark(c, kRunMark, named));
      run = named;
    }
  }
  const int64_t task_run = task_run_mark.value_or(0);
  auto& floors = c.id_floors();
  floors.run = run > top.run ? run : 0;
  floors.task_run = task_run > top.task_run ? task_run : 0;
  return {};
}

}  // namespace tolvane_store::writer
