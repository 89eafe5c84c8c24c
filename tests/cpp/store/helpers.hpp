// Shared fixtures of the store tests: a temporary home directory and small SQL helpers.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/store.hpp"

namespace store_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-store-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (!p) std::abort();
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Opens a store or fails the test.
inline std::shared_ptr<tolvane_store::Store> open_ok(const fs::path& home) {
  auto s = tolvane_store::Store::open(home);
  if (!s) {
    ADD_FAILURE() << "open failed: " << s.error().message();
    return nullptr;
  }
  return *s;
}

// A raw sqlite3 handle for inspecting files outside the store.
struct RawDb {
  sqlite3* db = nullptr;
  explicit RawDb(const fs::path& p) {
    if (sqlite3_open(p.c_str(), &db) != SQLITE_OK) ADD_FAILURE() << "cannot open " << p;
  }
  ~RawDb() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
      sqlite3_free(err);
    }
  }
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        auto t = sqlite3_column_text(st, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? "" : r[0][0];
  }
};

// Runs statements on `c` and returns the changes of the last one (or the error).
inline std::expected<int64_t, tolvane_store::StoreError> exec_on(tolvane_store::Connection& c, const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(c.handle(), sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string m = err ? err : "?";
    sqlite3_free(err);
    return std::unexpected(tolvane_store::StoreError(tolvane_store::error::SqliteError{rc, m}));
  }
  return c.changes();
}

// Runs a statement on the store's writer connection and returns its changes (or the error).
inline std::expected<int64_t, tolvane_store::StoreError> write_sql(tolvane_store::Store& s,
                                                                   std::string sql) {
  return s.write([sql = std::move(sql)](tolvane_store::Connection& c) { return exec_on(c, sql); });
}

// A scoped environment variable.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvVar() {
    if (had_) ::setenv(name_, old_.c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace store_test
