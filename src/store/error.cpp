/*
 * Turns the store's error values into text: one wording for people, one structured form for
 * debugging, and a stderr report for failures that the caller does not pass on. Both renderings
 * visit the same payload variant with one lambda per alternative, so a new alternative does not
 * compile until each visit handles it. I/O errors build their text in one place, which both
 * renderings share.
 */
#include "store/error.hpp"

#include <cstdio>
#include <cstring>

namespace tolvane_store::error {

namespace {

// Merges several lambdas into one callable, so that overload resolution picks the lambda matching
// the alternative held by the variant.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Deduces the lambda types from the braced initializer, since closure types cannot be written out
// by name.
template <class... F>
Overload(F...) -> Overload<F...>;

// Named apart from std::quoted, which argument lookup would find first for a std::string argument.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quotes and backslashes are escaped, so a"b becomes "a\"b", while a newline or other
    // control character passes through unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string IoError::text() const {
  // Code 0 means there is no OS error number, so the stored message is the text. With any other
  // code the message is left out: code 2 gives "No such file or directory (os error 2)" on Linux.
  if (code == 0) return message;
  char buf[256];
  // GNU strerror_r returns the text (possibly a static string), never fails.
  const char* s = strerror_r(code, buf, sizeof buf);
  // The copy into a std::string must happen here, because s may point into buf, which ends with
  // this call.
  return std::string(s) + " (os error " + std::to_string(code) + ")";
}

std::string StoreError::message() const {
  // std::visit needs the same return type from every lambda, hence the explicit std::string around
  // results that would otherwise be plain literals.
  return std::visit(
      Overload{
          [](const Locked& e) {
            return "the tolvane database at " + e.home + " is locked by another process (PID " +
                   e.holder + "); a server owns the database";
          },
          [](const Downgrade& e) {
            return "database schema version " + std::to_string(e.db) +
                   " is newer than this library supports (" + std::to_string(e.lib) +
                   "); upgrade tolvane";
          },
          [](const Rejected& e) { return std::string("transition rejected: ") + e.reason; },
          [](const RejectedWith& e) { return std::string("transition rejected: ") + e.reason; },
          [](const Migration& e) { return "migration failed: " + e.message; },
          [](const NotFound& e) { return std::string(e.what) + " not found"; },
          [](const UniqueConflict& e) {
            return "run " + std::to_string(e.existing) + " already holds the unique key";
          },
          [](const Invalid& e) { return "invalid " + e.message; },
          [](const CommitFailed& e) { return "commit failed: " + e.message; },
          [](const WriterGone&) { return std::string("writer thread is gone"); },
          [](const SqliteError& e) { return e.message; },
          [](const IoError& e) { return e.text(); },
          [](const JsonError& e) {
            if (e.line == 0) return e.message;
            return e.message + " at line " + std::to_string(e.line) + " column " +
                   std::to_string(e.column);
          },
      },
      payload_);
}

std::string StoreError::debug() const {
  return std::visit(
      Overload{
          [](const Locked& e) {
            return "Locked { home: " + debug_quoted(e.home) + ", holder: " + debug_quoted(e.holder) + " }";
          },
          [](const Downgrade& e) {
            return "Downgrade { db: " + std::to_string(e.db) + ", lib: " + std::to_string(e.lib) +
                   " }";
          },
          [](const Rejected& e) { return "Rejected(" + debug_quoted(e.reason) + ")"; },
          [](const RejectedWith& e) {
            // Tells only whether a current value is present; its contents are not printed.
            return "RejectedWith { reason: " + debug_quoted(e.reason) +
                   ", current: " + (e.current ? "Some(..)" : "None") + " }";
          },
          [](const Migration& e) { return "Migration(" + debug_quoted(e.message) + ")"; },
          [](const NotFound& e) { return "NotFound(" + debug_quoted(e.what) + ")"; },
          [](const UniqueConflict& e) {
            return "UniqueConflict { existing: " + std::to_string(e.existing) + " }";
          },
          [](const Invalid& e) { return "Invalid(" + debug_quoted(e.message) + ")"; },
          [](const CommitFailed& e) { return "CommitFailed(" + debug_quoted(e.message) + ")"; },
          [](const WriterGone&) { return std::string("WriterGone"); },
          [](const SqliteError& e) {
            return "Sqlite { code: " + std::to_string(e.code) + ", message: " + debug_quoted(e.message) +
                   " }";
          },
          [](const IoError& e) {
            // Prints the composed text rather than the raw message field, so for a nonzero code
            // the number appears twice.
            return "Io { code: " + std::to_string(e.code) + ", message: " + debug_quoted(e.text()) + " }";
          },
          [](const JsonError& e) {
            return "Json { message: " + debug_quoted(e.message) + ", line: " + std::to_string(e.line) +
                   ", column: " + std::to_string(e.column) + " }";
          },
      },
      payload_);
}

void report_best_effort(std::string_view what, const StoreError& e) {
  // A rejected transition is dropped silently here; other kinds are printed.
  if (e.kind() == Kind::Rejected || e.kind() == Kind::RejectedWith) return;
  // The explicit precision is needed because a string_view need not end in a null byte.
  std::fprintf(stderr, "tolvane: %.*s failed: %s\n", static_cast<int>(what.size()), what.data(),
               e.message().c_str());
}

// Gives the bare reason, without the "transition rejected: " prefix of message(). Other kinds
// yield nullptr, so check before using it as a string.
const char* StoreError::reason() const {
  if (auto* r = std::get_if<Rejected>(&payload_)) return r->reason;
  if (auto* r = std::get_if<RejectedWith>(&payload_)) return r->reason;
  return nullptr;
}

}  // namespace tolvane_store::error
