#include "store/schedule_passes.hpp"

#include <exception>
#include <string>
#include <utility>

#include "core/expected.hpp"
#include "store/store.hpp"

namespace tolvane_store {

namespace {

std::expected<void, StoreError> statement(Connection& c, SqlText sql) {
  TV_LET(auto st, c.cached(sql));
  TV_TRY(st.run());
  return {};
}

std::expected<PassEnd, StoreError> run_body(Connection& c, SchedulePass& pass) {
  if (!pass.body) return PassEnd::Done;
  try {
    return pass.body(c);
  } catch (const std::exception& e) {
    return std::unexpected(StoreError(error::IoError::other(std::string("schedule pass failed: ") + e.what())));
  } catch (...) {
    return std::unexpected(StoreError(error::IoError::other("schedule pass failed")));
  }
}

}  // namespace

std::expected<PassFailures, StoreError> write_schedule_passes(Connection& c, std::vector<SchedulePass>& passes) {
  const std::size_t n = passes.size();
  PassFailures out(n);
  std::vector<bool> dropped(n, false);
  // Each restart drops a pass or lets one try less; a body that keeps asking past this bound
  // fails.
  std::size_t restarts_left = 4 * n + 4;
  TV_TRY(statement(c, "SAVEPOINT schedule_passes"));
  std::size_t i = 0;
  while (i < n) {
    if (dropped[i]) {
      ++i;
      continue;
    }
    auto done = run_body(c, passes[i]);
    // SQLite may roll the whole transaction back on some errors (a full disk, an I/O error):
    // nothing of this command is left to keep then.
    if (c.autocommit()) {
      if (!done) return std::unexpected(done.error());
      return std::unexpected(StoreError(error::IoError::other("the transaction ended during a schedule pass")));
    }
    if (done && *done == PassEnd::Done) {
      ++i;
      continue;
    }
    if (done && restarts_left == 0)
      done = std::unexpected(StoreError(error::IoError::other("schedule pass kept asking to run again")));
    // Back to before the first pass; the kept passes before this one are written again.
    TV_TRY(statement(c, "ROLLBACK TO schedule_passes"));
    if (restarts_left > 0) --restarts_left;
    if (!done) {
      dropped[i] = true;
      out[i] = std::move(done.error());
    }
    i = 0;
  }
  TV_TRY(statement(c, "RELEASE schedule_passes"));
  return out;
}

std::expected<PassFailures, StoreError> write_schedule_passes(Store& s, std::vector<SchedulePass> passes) {
  return s.write([passes = std::move(passes)](Connection& c) mutable -> std::expected<PassFailures, StoreError> {
    return write_schedule_passes(c, passes);
  });
}

Store::PendingWrite<PassFailures> send_schedule_passes(Store& s, std::vector<SchedulePass> passes) {
  return s.send_write([passes = std::move(passes)](Connection& c) mutable -> std::expected<PassFailures, StoreError> {
    return write_schedule_passes(c, passes);
  });
}

}  // namespace tolvane_store
