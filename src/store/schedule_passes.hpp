// One write command for a materialisation pass over many schedules. Each schedule's share of the
// pass (its runs, their run events and key rows, its skip clean-up: whatever `body` writes) runs
// in its own savepoint inside the command's transaction, so a schedule whose share fails leaves
// nothing behind and the others' shares are still committed. The batch commits once for all of
// them instead of once per schedule.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace tolvane_store {

class Store;

struct SchedulePass {
  int64_t schedule_id = 0;
  // Runs on the writer's connection. It may read and write freely but must not open or end
  // transactions. An error (or an exception) rolls back every change it made.
  std::function<std::expected<void, StoreError>(Connection&)> body;
};

// Per pass, in the order given: none when its share was written, else the error that rolled it
// back. A body that did not run (an earlier statement of the command failed) has none of its
// writes kept either: the whole command then fails.
using PassFailures = std::vector<std::optional<StoreError>>;

// The passes in order on `c`, each in its own savepoint. Fails as a whole only when a savepoint
// cannot be opened or released, or SQLite ended the transaction under a body; the caller (the
// writer's savepoint around the command) then rolls every pass back.
std::expected<PassFailures, StoreError> write_schedule_passes(Connection& c, std::vector<SchedulePass>& passes);

// The passes as one write command; the answer comes after its commit. A commit that fails fails
// every pass (their bodies ran, but nothing they wrote is kept).
std::expected<PassFailures, StoreError> write_schedule_passes(Store& s, std::vector<SchedulePass> passes);

}  // namespace tolvane_store
