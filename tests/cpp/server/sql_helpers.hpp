// Fixture rows in a test's store: flows registered as the server registers them, and plain SQL
// (INSERTs, and checks read back as text rows; the text is the test's own, never outside input).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "store/error.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace testsql {

using Rows = std::vector<std::vector<std::string>>;
using tolvane_store::Connection;
using tolvane_store::StoreError;

// Runs the statements of `text`; gives the last inserted row id.
inline std::expected<std::int64_t, StoreError> exec(Connection& c, const std::string& text) {
  char* err = nullptr;
  const int rc = sqlite3_exec(c.handle(), text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string m = err ? err : "?";
    sqlite3_free(err);
    return std::unexpected(StoreError(tolvane_store::error::SqliteError{rc, m}));
  }
  return c.last_insert_rowid();
}

// Every row of one query, its column values as text ("NULL" for null).
inline std::expected<Rows, StoreError> rows(Connection& c, const std::string& text) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(c.handle(), text.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    return std::unexpected(StoreError(tolvane_store::error::SqliteError{1, sqlite3_errmsg(c.handle())}));
  Rows out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      auto t = sqlite3_column_text(stmt, i);
      row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return out;
}

// The same on the store's writer (so that they see, and order with, its commands)...
inline std::expected<std::int64_t, StoreError> exec(tolvane_store::Store& store, const std::string& text) {
  return store.write([&text](Connection& c) { return exec(c, text); });
}
inline std::expected<Rows, StoreError> rows(tolvane_store::Store& store, const std::string& text) {
  return store.write([&text](Connection& c) { return rows(c, text); });
}
// ... and on a reader of the pool.
inline std::expected<Rows, StoreError> read_rows(tolvane_store::Store& store, const std::string& text) {
  return store.with_reader([&text](Connection& c) { return rows(c, text); });
}

// A flow `project`/`name` of module "flows.<name>" with its sources in /src; a test sets the rest.
inline tolvane_store::writer::UpsertFlow flow_record(const std::string& project, const std::string& name,
                                                     const std::string& options = "{}") {
  tolvane_store::writer::UpsertFlow f;
  f.project = project;
  f.name = name;
  f.module = "flows." + name;
  f.source_dir = "/src";
  f.options = options;
  return f;
}

// Registers the flow; its id (0, and a failed expectation, when the store refuses it).
inline std::int64_t add_flow(tolvane_store::Store& store, tolvane_store::writer::UpsertFlow f) {
  auto id = tolvane_store::upsert_flow_full(store, std::move(f));
  EXPECT_TRUE(id) << id.error().message();
  return id.value_or(0);
}

}  // namespace testsql
