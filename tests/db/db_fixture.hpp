#pragma once
// A temporary folder holding a real SQLite database file, removed after the test.
#include <filesystem>
#include <string>

#include "db/pool.hpp"
#include "support/temp_dir.hpp"

namespace agent::db::testing {

class TempDb {
 public:
  TempDb() : file_(dir_ / "agent-0.0.0.sqlite3") {}

  const std::string& file() const { return file_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // A connection outside any pool, for looking at what the code under test left behind.
  Connection open() const { return Connection(file_, kDefaultBusyTimeout); }

  // The single value of a one-row, one-column query.
  SqlValue scalar(const std::string& sql) const {
    Connection c = Connection(file_, kDefaultBusyTimeout);
    auto st = c.prepare(sql);
    if (!st.step()) {
      return SqlValue::null();
    }
    return st.column(0);
  }

 private:
  agent::testing::TempDir dir_;
  std::string file_;
};

}  // namespace agent::db::testing
