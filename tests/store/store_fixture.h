#pragma once
// Each store test gets a data folder of its own and a store that is opened afresh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <stdlib.h>

#include "platform/platform.h"
#include "store/db.h"
#include "store/settings.h"

namespace store_test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = std::string(std::getenv("QUORLIN_TEST_ROOT")) + "/data-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    quorlin::database::reset_store_for_tests();
    quorlin::settings::reset_for_tests();
    quorlin::platform::clear_recorded_native_events();
  }
  void TearDown() override {
    quorlin::platform::install_native_sink(nullptr);
    quorlin::database::reset_store_for_tests();
  }

  static std::string store_file() { return quorlin::platform::data_folder() + "app.db"; }
};

// Runs one statement on a pooled connection under the store lock.
inline void exec_sql(const std::string& sql) {
  std::lock_guard<std::mutex> lock(quorlin::mutex_db);
  quorlin::PooledConnection conn;
  conn->exec(sql);
}

// Every row of a query, each column read as text ("" for null).
inline std::vector<std::vector<std::string>> rows(const std::string& sql) {
  std::lock_guard<std::mutex> lock(quorlin::mutex_db);
  quorlin::PooledConnection conn;
  SQLite::Statement query(*conn, sql);
  std::vector<std::vector<std::string>> result;
  while (query.executeStep()) {
    std::vector<std::string> row;
    for (int i = 0; i < query.getColumnCount(); ++i) row.push_back(query.getColumn(i).getString());
    result.push_back(row);
  }
  return result;
}

inline std::string single(const std::string& sql) {
  auto r = rows(sql);
  return r.empty() || r[0].empty() ? std::string("<no row>") : r[0][0];
}

}  // namespace store_test
