// A database as a crash leaves it: larger than the opening reads whole (64 MiB, here a sparse
// file), with a write-ahead log holding committed pages. Made by a store that is then closed, so it
// has the store's schema; `damage` breaks the root page of the log table in the file, which only a
// full check reads.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "store/store.hpp"

namespace crashed_db {

inline void make(const std::filesystem::path& home, bool damage) {
  namespace fs = std::filesystem;
  {
    auto s = tolvane_store::Store::open(home);
    ASSERT_TRUE(s) << s.error().message();
  }
  const fs::path db = home / "db.sqlite";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  auto one = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(raw, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  };
  const int64_t root = one("SELECT rootpage FROM sqlite_master WHERE name = 'log'");
  const int64_t page_size = one("PRAGMA page_size");
  ASSERT_GT(root, 1);
  sqlite3_close(raw);
  if (damage) {
    std::FILE* f = std::fopen(db.c_str(), "r+b");
    ASSERT_TRUE(f);
    std::fseek(f, static_cast<long>((root - 1) * page_size), SEEK_SET);
    std::fputc(0x7f, f);  // not a page type
    std::fclose(f);
  }
  fs::resize_file(db, 70u << 20);
  // A write whose log is left behind: no checkpoint on close, and the log file stays.
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  int persist = 1;
  sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  ASSERT_EQ(sqlite3_exec(raw, "INSERT INTO kv (key, value, updated_at) VALUES ('crashed', 'x', 0)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  ASSERT_GT(fs::file_size(home / "db.sqlite-wal"), 0u);
}

}  // namespace crashed_db
