#pragma once
// The automatic schema migration of the owner-key table: the steps that bring a stored table to
// this definition, and their run.
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/authorized_key.hpp"
#include "db/pool.hpp"

namespace agent::db {

struct MigrationStep {
  bool unsafe = false;
  std::string sql;
  bool operator==(const MigrationStep&) const = default;
};

// The steps that bring the stored table to this definition: none when it already matches, the
// table statement when there is no table, else a rebuild through "authorized_key_backup".
std::vector<MigrationStep> planModelMigration(Connection& connection);

// Raised when the planned migration holds an unsafe step; nothing was executed.
class UnsafeMigrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of UnsafeMigrationError for these steps.
std::string unsafeMigrationMessage(const std::vector<MigrationStep>& steps);

// Plans and runs the migration on `connection` (inside the caller's transaction), writing each
// executed statement to `log` as "Migrating: " + statement. Returns the executed statements.
std::vector<std::string> modelMigration(Connection& connection, std::ostream& log);

}  // namespace agent::db
