// Opening a store: preparing the home directory, the lock file, the integrity test (moving a
// damaged database aside), the connection settings, the pre-migration copy, the migrations, the
// read-only connections and the writer thread. `Store::open` (store.hpp) is the entry point.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace tolvane_store::open {

// Creates the directory (and missing parents); the directory itself is created with mode 0700,
// so it is never readable by others. An existing directory that grants group or other any
// permission is narrowed to 0700 with a note on standard error.
std::expected<void, error::IoError> ensure_home(const std::filesystem::path& home);

// One read-only connection with the reader settings (busy timeout, temp store in memory, 16 MiB
// cache, no memory map) and a 16-entry statement cache. Reads go through SQLite's page cache, not
// a memory map: in WAL mode a read that starts after a commit would drop and rebuild the whole
// mapping (munmap, TLB shootdown, page faults) every time.
std::expected<std::unique_ptr<Connection>, StoreError> open_reader(const std::filesystem::path& db);

// CheckLater: the bounded checks found nothing, and the full check is owed (FullCheck).
enum class Verdict { Sound, Damaged, CheckLater };

// Tests the database file for damage. A database is damaged only when SQLite says so (the file is
// not a database, it is corrupt, or quick_check reports a problem). Every other failure (no access,
// no memory, a busy or locked file, an I/O error) is returned as an error, so that a good database
// is never moved aside because of it.
//
// A file of at most 64 MiB gets quick_check. A larger one gets the bounded checks: its pages fit
// its size (and its write-ahead log's, which may hold pages past the end of the file), and its
// schema reads. A larger file with a write-ahead log left behind (a crash) also owes quick_check:
// it comes back as CheckLater, and the store runs it after the opening.
std::expected<Verdict, StoreError> integrity_test(const std::filesystem::path& db,
                                                  std::chrono::milliseconds busy_timeout =
                                                      std::chrono::milliseconds{5000});

// Whether an SQLite result code means the file itself is damaged.
bool means_damage(int sqlite_code);

// Moves a damaged database aside as "<name>.corrupt-<secs>", taking its write-ahead log along as
// "<name>.corrupt-<secs>-wal" (the log may hold committed transactions); the stale shared-memory
// index goes. Returns the new path.
std::expected<std::filesystem::path, StoreError> move_aside(const std::filesystem::path& db,
                                                            int64_t seconds);

// For tests: how often a long step of the opening (the pre-migration copy, a migration) says how
// far it is, looked at every 100 steps of SQLite's machine instead of every 100,000 (none: every
// 5 s).
void set_test_progress_every(std::optional<std::chrono::milliseconds> every);

}  // namespace tolvane_store::open
