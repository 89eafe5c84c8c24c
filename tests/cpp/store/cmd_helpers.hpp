// Fixture of the write-command tests: a fresh store with one flow, and SQL probes.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "helpers.hpp"
#include "store/writes.hpp"

namespace store_test {

namespace w = tolvane_store::writer;
using tolvane_core::Id;
using tolvane_core::State;
using tolvane_core::StateType;

// An empty name falls back to the text of the type, so `state_at(StateType::Failed, 5)` is named
// by `as_str(Failed)`.
inline State state_at(StateType t, int64_t ts, std::string name = {}) {
  State s;
  s.type = t;
  s.name = name.empty() ? std::string(tolvane_core::as_str(t)) : std::move(name);
  s.timestamp = ts;
  return s;
}

class CmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the open fails, the assert below leaves SetUp before a flow is registered, and `flow`
    // stays 0.
    store = open_ok(dir.path());
    ASSERT_TRUE(store);
    flow = flow_named("f");
  }

  // Calling it again with the same project and name returns the id of the existing row; a failure
  // is recorded and yields 0.
  int64_t flow_named(const std::string& name, const std::string& project = "p") {
    w::UpsertFlow f;
    f.project = project;
    f.name = name;
    f.module = "m";
    f.source_dir = "/src";
    auto id = tolvane_store::upsert_flow_full(*store, f);
    // The streamed part runs only when the check fails, so `error()` is not read on a result that
    // holds an id.
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }

  // A `flow_id` of 0 selects the fixture's own flow; without `st` the run is created with no state
  // given.
  int64_t new_run(std::optional<State> st = std::nullopt, int64_t flow_id = 0) {
    w::CreateRun r;
    r.flow_id = flow_id ? flow_id : flow;
    r.name = "r";
    r.state = std::move(st);
    auto id = tolvane_store::create_run_full(*store, r);
    EXPECT_TRUE(id) << id.error().message();
    return id ? id->first : 0;
  }

  // Runs SQL on the writer connection.
  void sql(const std::string& text) {
    // A fatal assert returns from this helper only; the calling test goes on.
    auto r = write_sql(*store, text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
  }

  // Every row of a query, columns as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& text) {
    auto r = store->write([text](tolvane_store::Connection& c)
                              -> std::expected<std::vector<std::vector<std::string>>, tolvane_store::StoreError> {
      std::vector<std::vector<std::string>> out;
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(c.handle(), text.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        return std::unexpected(tolvane_store::StoreError(
            tolvane_store::error::SqliteError{1, sqlite3_errmsg(c.handle())}));
      }
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          // SQLite gives a null pointer for NULL, and its text lasts only until the next step,
          // hence the copy into `row`.
          auto t = sqlite3_column_text(st, i);
          row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        out.push_back(std::move(row));
      }
      sqlite3_finalize(st);
      return out;
    });
    EXPECT_TRUE(r) << text << ": " << r.error().message();
    return r.value_or(std::vector<std::vector<std::string>>{});
  }

  std::string one(const std::string& text) {
    auto r = rows(text);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }

  // Declared before `store`, so it is destroyed after the fixture's reference to the store is
  // released.
  TempDir dir;
  std::shared_ptr<tolvane_store::Store> store;
  int64_t flow = 0;
};

}  // namespace store_test
