// A store in a temporary home, filled with plain SQL inserts, for the query and row-mapping tests.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "helpers.hpp"
#include "store/read/read.hpp"

namespace store_test {

class ReadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store = open_ok(home.path());
    ASSERT_TRUE(store);
  }
  void TearDown() override { store.reset(); }

  // Runs SQL on the writer and returns the last inserted row id.
  int64_t insert(const std::string& sql) {
    auto r = store->write([sql](tolvane_store::Connection& c)
                              -> std::expected<int64_t, tolvane_store::StoreError> {
      if (auto done = exec_on(c, sql); !done) return std::unexpected(done.error());
      return c.last_insert_rowid();
    });
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? *r : -1;
  }

  int64_t flow(const std::string& project, const std::string& name,
               const std::string& group_sql = "NULL") {
    return insert("INSERT INTO flow (external_id, project, name, module, source_dir, created_at, "
                  "last_seen_at, flow_group) VALUES (randomblob(16), '" + project + "', '" + name +
                  "', 'mod', '/src', 1, 2, " + group_sql + ")");
  }

  // A run of a flow; `columns` and `values` add more columns (comma-led lists).
  int64_t run(int64_t flow_id, const std::string& name, const std::string& columns = "",
              const std::string& values = "", int64_t created_at = 1000) {
    return insert("INSERT INTO run (external_id, flow_id, name, created_at" + columns +
                  ") VALUES (randomblob(16), " + std::to_string(flow_id) + ", '" + name + "', " +
                  std::to_string(created_at) + values + ")");
  }

  int64_t task_run(int64_t run_id, const std::string& dynamic_key, const std::string& columns = "",
                   const std::string& values = "") {
    return insert("INSERT INTO task_run (external_id, run_id, name, task_key, dynamic_key, created_at" +
                  columns + ") VALUES (randomblob(16), " + std::to_string(run_id) + ", 'task', 'tk', '" +
                  dynamic_key + "', 5" + values + ")");
  }

  TempDir home;
  std::shared_ptr<tolvane_store::Store> store;
};

}  // namespace store_test
