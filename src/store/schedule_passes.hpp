// One write command for a materialisation pass over many schedules. Each schedule's share of the
// pass (its runs, their run events and key rows, its skip clean-up: whatever `body` writes) is
// all or nothing: a schedule whose share fails leaves nothing behind and the others' shares are
// still committed. The batch commits once for all of them instead of once per schedule.
//
// The shares run one after another under a single savepoint, not one each: every savepoint makes
// SQLite copy each page a statement touches into its in-memory sub-journal the first time, and
// with a savepoint per schedule those copies were most of the cost of a pass. When a share fails,
// the command rolls back to that savepoint and runs the shares before it again (failures are
// rare; a body decides the same from the same stored rows), then goes on without the failed one.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "store/error.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace tolvane_store {

// What a body asks for when it returns.
enum class PassEnd : uint8_t {
  // Its share is written.
  Done,
  // Roll back what it wrote and run it again (with the passes before it): the body has changed
  // what it will try (fewer fires, say) so that the next run ends differently. Asked for too
  // often, it counts as a failure.
  Again,
};

struct SchedulePass {
  int64_t schedule_id = 0;
  // Runs on the writer's connection. It may read and write freely but must not open or end
  // transactions. An error (or an exception) rolls back every change it made. It may be run more
  // than once in one command, after its changes (and those of later passes) were rolled back: it
  // must start afresh each time, keeping nothing in memory from an earlier run but what it chose
  // to change before asking for Again.
  std::function<std::expected<PassEnd, StoreError>(Connection&)> body;
};

// Per pass, in the order given: none when its share was written, else the error that rolled it
// back. A body that did not run (an earlier statement of the command failed) has none of its
// writes kept either: the whole command then fails.
using PassFailures = std::vector<std::optional<StoreError>>;

// The passes in order on `c`, all or nothing each. Fails as a whole only when the savepoint cannot
// be opened, rolled back to or released, or SQLite ended the transaction under a body; the caller
// (the writer's savepoint around the command) then rolls every pass back.
std::expected<PassFailures, StoreError> write_schedule_passes(Connection& c, std::vector<SchedulePass>& passes);

// The passes as one write command; the answer comes after its commit. A commit that fails fails
// every pass (their bodies ran, but nothing they wrote is kept).
std::expected<PassFailures, StoreError> write_schedule_passes(Store& s, std::vector<SchedulePass> passes);

// The same command, sent without waiting: the answer is taken from the result. What the bodies
// refer to must outlive that wait.
Store::PendingWrite<PassFailures> send_schedule_passes(Store& s, std::vector<SchedulePass> passes);

}  // namespace tolvane_store
