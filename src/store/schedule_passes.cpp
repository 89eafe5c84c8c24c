#include "store/schedule_passes.hpp"

#include <exception>
#include <string>
#include <utility>

#include "store/store.hpp"

namespace tolvane_store {

namespace {

std::expected<void, StoreError> statement(Connection& c, SqlText sql) {
  auto st = c.cached(sql);
  if (!st) return std::unexpected(StoreError(st.error()));
  if (auto r = st->run(); !r) return std::unexpected(StoreError(r.error()));
  return {};
}

std::expected<void, StoreError> run_body(Connection& c, SchedulePass& pass) {
  if (!pass.body) return {};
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
  PassFailures out;
  out.reserve(passes.size());
  for (auto& pass : passes) {
    if (auto sp = statement(c, "SAVEPOINT schedule_pass"); !sp) return std::unexpected(sp.error());
    auto done = run_body(c, pass);
    // SQLite may roll the whole transaction back on some errors (a full disk, an I/O error):
    // nothing of this command is left to keep then.
    if (c.autocommit()) {
      if (!done) return std::unexpected(done.error());
      return std::unexpected(StoreError(error::IoError::other("the transaction ended during a schedule pass")));
    }
    if (!done) {
      if (auto rb = statement(c, "ROLLBACK TO schedule_pass"); !rb) return std::unexpected(rb.error());
      out.emplace_back(std::move(done.error()));
    } else {
      out.emplace_back(std::nullopt);
    }
    if (auto rel = statement(c, "RELEASE schedule_pass"); !rel) return std::unexpected(rel.error());
  }
  return out;
}

std::expected<PassFailures, StoreError> write_schedule_passes(Store& s, std::vector<SchedulePass> passes) {
  return s.write([passes = std::move(passes)](Connection& c) mutable -> std::expected<PassFailures, StoreError> {
    return write_schedule_passes(c, passes);
  });
}

}  // namespace tolvane_store
