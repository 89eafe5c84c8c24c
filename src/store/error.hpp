// Store errors: the one error value of every store operation (opening, reads, write commands,
// backups, database information). Its display text is what people see; callers that must react
// differently switch on `kind()` (the order of the variants is part of the contract). A call whose
// failure is only worth a diagnostic line ends in `best_effort`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include <memory>

// The state record belongs to the core vocabulary; a refusal only carries it along.
namespace tolvane_core {
struct State;
}

namespace tolvane_store::error {

// An SQLite failure: the (extended) result code and SQLite's own message.
struct SqliteError {
  int code = 0;
  std::string message;
};

// An operating-system failure: errno (0 for a failure that is not a system error) and, for
// non-system failures, a message of its own.
struct IoError {
  int code = 0;
  std::string message;

  static IoError from_errno(int err) { return IoError{err, {}}; }
  static IoError from_error_code(const std::error_code& ec) { return IoError{ec.value(), {}}; }
  static IoError other(std::string msg) { return IoError{0, std::move(msg)}; }
  std::string text() const;
};

// A JSON reader or writer failure: its description and, when it has one, its 1-based position
// (line 0 means "no position").
struct JsonError {
  std::string message;
  uint64_t line = 0;
  uint64_t column = 0;
};

struct Locked {
  std::string home;
  std::string holder;
};
struct Downgrade {
  int64_t db = 0;
  int64_t lib = 0;
};
struct Rejected {
  const char* reason = "";
};
struct RejectedWith {
  const char* reason = "";
  // The record's current state, when the policy reports it (null otherwise). Shared and
  // immutable so that the error stays cheap to copy and needs only a declaration of State here.
  std::shared_ptr<const tolvane_core::State> current;
};
struct Migration {
  std::string message;
};
struct NotFound {
  const char* what = "";
};
struct UniqueConflict {
  int64_t existing = 0;
};
struct Invalid {
  std::string message;
};
struct CommitFailed {
  std::string message;
};
struct WriterGone {};

// Variant order is fixed: Locked, Downgrade, Rejected, RejectedWith, Migration, NotFound,
// UniqueConflict, Invalid, CommitFailed, WriterGone, Sqlite, Io, Json.
enum class Kind : uint8_t {
  Locked = 0,
  Downgrade,
  Rejected,
  RejectedWith,
  Migration,
  NotFound,
  UniqueConflict,
  Invalid,
  CommitFailed,
  WriterGone,
  Sqlite,
  Io,
  Json,
};

// How callers map it:
// - Python: Locked -> StoreLocked (display text); Rejected, RejectedWith -> TransitionRejected
//   with `reason()` alone; UniqueConflict -> UniqueConflict with `existing` in decimal alone;
//   Invalid -> ValueError (display text); every other kind -> RuntimeError (display text).
// - HTTP: NotFound -> 404 with the display text; Invalid -> 400 with the payload alone (no
//   "invalid " prefix); everything else -> 500 with the display text.
class StoreError {
 public:
  using Payload = std::variant<Locked, Downgrade, Rejected, RejectedWith, Migration, NotFound,
                               UniqueConflict, Invalid, CommitFailed, WriterGone, SqliteError,
                               IoError, JsonError>;

  StoreError(Payload p) : payload_(std::move(p)) {}  // NOLINT: implicit on purpose
  StoreError(Locked v) : payload_(std::move(v)) {}
  StoreError(Downgrade v) : payload_(v) {}
  StoreError(Rejected v) : payload_(v) {}
  StoreError(RejectedWith v) : payload_(std::move(v)) {}
  StoreError(Migration v) : payload_(std::move(v)) {}
  StoreError(NotFound v) : payload_(v) {}
  StoreError(UniqueConflict v) : payload_(v) {}
  StoreError(Invalid v) : payload_(std::move(v)) {}
  StoreError(CommitFailed v) : payload_(std::move(v)) {}
  StoreError(WriterGone v) : payload_(v) {}
  StoreError(SqliteError v) : payload_(std::move(v)) {}
  StoreError(IoError v) : payload_(std::move(v)) {}
  StoreError(JsonError v) : payload_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&payload_);
  }

  // The display text (never fails).
  std::string message() const;
  // A diagnostic form naming the variant and its fields; not shown to users.
  std::string debug() const;

  // The Python mapping needs the reason word of the two rejection variants.
  const char* reason() const;

 private:
  Payload payload_;
};

// Ends a call whose failure its caller can do nothing about and must not stop for (an event
// recorded on the side, a note kept, a clean-up): a failure writes one line
// "tolvane: <what> failed: <display text>" on standard error. A refused transition (Rejected,
// RejectedWith) is the store's answer that the record moved on meanwhile, not a failure: it
// writes nothing. `what` names the action ("recording worker.offline"); nothing is built or
// copied when the call succeeded.
void report_best_effort(std::string_view what, const StoreError& e);

template <class T, class E>
void best_effort(std::string_view what, const std::expected<T, E>& result) {
  if (result) return;
  if constexpr (std::is_same_v<E, StoreError>)
    report_best_effort(what, result.error());
  else
    report_best_effort(what, StoreError(result.error()));
}

}  // namespace tolvane_store::error

namespace tolvane_store {
using error::best_effort;
using error::StoreError;
}
