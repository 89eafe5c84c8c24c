// The database schema: an ordered, constant list of migration scripts. Script n (counted from 1)
// takes a database from `PRAGMA user_version` n-1 to n; the library's schema version is the length
// of the list. The opening procedure (open.cpp) runs the scripts a database lacks in one
// transaction.
#pragma once

#include <array>
#include <cstdint>

#include "store/sqlite.hpp"

namespace tolvane_store::schema {

inline constexpr int64_t SCHEMA_VERSION = 43;

// MIGRATIONS[n - 1] is script n.
extern const std::array<SqlText, SCHEMA_VERSION> MIGRATIONS;

}  // namespace tolvane_store::schema
