/*
 * Checks what a StoreError shows its callers and what best_effort writes about one. Both tests run
 * a table: the first builds an error of each listed kind and compares its kind and message, the
 * second captures stderr around a call and compares the whole output. A new kind or a changed
 * wording needs its row here.
 */
#include <gtest/gtest.h>

#include <functional>

#include "store/error.hpp"

namespace {

using namespace tolvane_store::error;

TEST(StoreError, DisplayTexts) {
  struct Case {
    StoreError err;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {Locked{"/h", "unknown"}, Kind::Locked,
       "the tolvane database at /h is locked by another process (PID unknown); a server owns the "
       "database"},
      {Downgrade{24, 23}, Kind::Downgrade,
       "database schema version 24 is newer than this library supports (23); upgrade tolvane"},
      {Rejected{"terminal"}, Kind::Rejected, "transition rejected: terminal"},
      {RejectedWith{"terminal", nullptr}, Kind::RejectedWith, "transition rejected: terminal"},
      {Migration{"x references a missing row in y"}, Kind::Migration,
       "migration failed: x references a missing row in y"},
      {NotFound{"run"}, Kind::NotFound, "run not found"},
      {UniqueConflict{42}, Kind::UniqueConflict, "run 42 already holds the unique key"},
      {Invalid{"limit"}, Kind::Invalid, "invalid limit"},
      {CommitFailed{"disk I/O error"}, Kind::CommitFailed, "commit failed: disk I/O error"},
      {WriterGone{}, Kind::WriterGone, "writer thread is gone"},
      {SqliteError{1, "no such table: x"}, Kind::Sqlite, "no such table: x"},
      {IoError::from_errno(2), Kind::Io, "No such file or directory (os error 2)"},
      {IoError::other("plain"), Kind::Io, "plain"},
      {JsonError{"trailing characters", 1, 5}, Kind::Json, "trailing characters at line 1 column 5"},
      {JsonError{"bad", 0, 0}, Kind::Json, "bad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.kind(), c.kind) << c.text;
    EXPECT_EQ(c.err.message(), c.text);
  }
  // Pins the number itself: a kind inserted ahead of Json without explicit values would shift it.
  EXPECT_EQ(static_cast<int>(Kind::Json), 12);
  // The reason is the bare word, without the "transition rejected: " that message() puts before
  // it.
  EXPECT_STREQ(StoreError(RejectedWith{"duplicate", nullptr}).reason(), "duplicate");
  EXPECT_EQ(StoreError(UniqueConflict{7}).debug(), "UniqueConflict { existing: 7 }");
}

// A failed best-effort call says so in one line; a success or a refused transition says nothing.
TEST(StoreError, BestEffortWritesOneLineForAFailure) {
  using Void = std::expected<void, StoreError>;
  struct Case {
    std::function<void()> call;
    std::string line;
  };
  // The calls carry different value and error types (int64, void, SqliteError), so the table also
  // proves that best_effort accepts each of them.
  const Case cases[] = {
      {[] { best_effort("recording worker.offline", std::expected<std::int64_t, StoreError>(4)); }, ""},
      {[] { best_effort("recording worker.offline", Void(std::unexpected(WriterGone{}))); },
       "tolvane: recording worker.offline failed: writer thread is gone\n"},
      {[] { best_effort("cancelling a run", Void(std::unexpected(Rejected{"terminal"}))); }, ""},
      {[] { best_effort("cancelling a run", Void(std::unexpected(RejectedWith{"changed", nullptr}))); }, ""},
      {[] {
         best_effort("vacuuming", std::expected<void, SqliteError>(std::unexpected(SqliteError{10, "disk I/O error"})));
       },
       "tolvane: vacuuming failed: disk I/O error\n"},
  };
  for (const auto& c : cases) {
    // Capture starts afresh for each row, so output of one case cannot leak into the next.
    testing::internal::CaptureStderr();
    c.call();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

}  // namespace
