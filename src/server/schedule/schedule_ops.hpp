// The schedule operations behind the schedule endpoints and the MCP schedule tools: the live
// decoration of schedule rows, creation and change (with the kind-switching rules of a change),
// deletion, firing a continuous schedule now, skips and their removal, pauses of one schedule or
// of a flow's schedules, the preview of a schedule's fire times and the upcoming list of a flow.
// Every operation answers a value or an ApiError; only the endpoint layer turns them into HTTP.
// They block on the store: call them from the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/flow.hpp"
#include "core/model/run.hpp"
#include "server/error.hpp"
#include "server/schedule/schedule_bodies.hpp"
#include "store/error.hpp"

namespace tolvane_store {
class Store;
}

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::schedules {

using StatePtr = std::shared_ptr<AppState>;
using Row = sc::ScheduleRow;
template <class T>
using Result = std::expected<T, ApiError>;

// The skip horizon: only fires among a schedule's next this many can be skipped.
inline constexpr std::size_t kSkipHorizon = 100;
// Runs whose unfinished runs one decoration query reads at most.
inline constexpr std::size_t kDecorateChunk = 500;

// ---- Decoration ----
// `next_fire` from the scheduler's loaded copy; for continuous schedules `loop_state` and the due
// time of a waiting run. `runs`: the schedule's unfinished runs, ascending id.
Row decorate_with(const AppState& state, Row row, std::vector<tolvane_core::Run> runs);
// Reads the unfinished runs itself when they matter (active continuous schedules).
Row decorate(const AppState& state, Row row);
// A whole list, with one query per 500 active continuous schedules; the order is kept.
std::vector<Row> decorate_all(const AppState& state, std::vector<Row> rows);

// ---- Create, change, delete, list ----
// Checks and stores a new schedule, loads it into the scheduler and announces it; answers its id.
// A caller that must report the new schedule even when reading it back fails starts here.
Result<std::int64_t> insert_schedule_inner(const StatePtr& state, std::int64_t flow_id, const ScheduleBody& body,
                                           std::string_view source);
// insert_schedule_inner, then the stored schedule read back and decorated.
Result<Row> create_schedule_inner(const StatePtr& state, std::int64_t flow_id, const ScheduleBody& body,
                                  std::string_view source);
// The stored schedule with the patch's fields of its own kind applied.
sc::Schedule apply_patch(const sc::Schedule& schedule, const SchedulePatchBody& patch);
Result<Row> patch_schedule_inner(const StatePtr& state, std::int64_t schedule_id, const SchedulePatchBody& body);
// Removes the schedule, its unstarted runs and its skips. A store failure leaves the schedule
// stored, loaded and firing; a schedule that was not there is reported and announced nowhere.
Result<void> delete_schedule_inner(const StatePtr& state, std::int64_t schedule_id);
Result<std::vector<Row>> list_schedules_inner(const StatePtr& state, std::int64_t flow_id);

// ---- Firing now, skips ----
// 409 with the scheduler's refusal; the decorated row on success.
Result<Row> fire_now(const StatePtr& state, std::int64_t schedule_id);
Result<SkipResponse> add_skips_inner(const StatePtr& state, std::int64_t schedule_id, const SkipBody& body);
Result<Row> delete_skip_inner(const StatePtr& state, std::int64_t schedule_id, std::int64_t fire);
// The flows of the same project that run after `flow`, directly or further down, in the order found.
std::expected<std::vector<tolvane_core::Flow>, tolvane_store::StoreError> downstream_of(
    tolvane_store::Store& store, const tolvane_core::Flow& flow);

// ---- Pauses ----
Result<Row> pause_schedule_inner(const StatePtr& state, std::int64_t schedule_id);
Result<Row> resume_schedule_inner(const StatePtr& state, std::int64_t schedule_id);
// The number of schedules paused (resumed). A schedule held by a timed pause of its own (an end
// time set) keeps that pause through a flow pause. A schedule whose store write fails is not
// counted; any such failure answers 500 after the others are done.
Result<std::int64_t> pause_flow_inner(const StatePtr& state, std::int64_t flow_id);
Result<std::int64_t> resume_flow_inner(const StatePtr& state, std::int64_t flow_id);

// ---- Preview and upcoming ----
Result<PreviewResponse> preview_inner(const StatePtr& state, const PreviewBody& body);
// `projected`: further fires per active schedule (capped at 100; 0 is none).
Result<std::vector<UpcomingItem>> upcoming_inner(const StatePtr& state, std::int64_t flow_id,
                                                 std::uint64_t projected);

}  // namespace tolvane_server::schedules
