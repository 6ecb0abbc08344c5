/*
 * Compares the table definition SQLite holds in sqlite_master with the wanted statement and turns
 * a difference into an ordered list of SQL steps, marking the one that would lose data. Planning
 * only reads; the run looks through the whole plan first and throws if a step is marked, before
 * any of them executes. The steps build on each other and must run in order on one connection,
 * because the backup is a temporary table that other connections cannot see.
 */
#include "db/authorized_key_migration.hpp"

#include <algorithm>
#include <ostream>

namespace agent::db {

namespace {

// The name goes between the quotes as it is, so it must not hold a double quote itself.
std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::string columnList(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) {
      out += ',';
    }
    out += quoted(c);
  }
  return out;
}

}  // namespace

std::vector<MigrationStep> planModelMigration(Connection& connection) {
  const std::string statement = authorizedKeyTableStatement();
  auto select = connection.prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name=?");
  select.bindText(1, kAuthorizedKeyTable);
  if (!select.step()) {
    return {{false, statement}};
  }
  SqlValue stored = select.column(0);
  // The texts are compared byte for byte, so a stored definition that differs only in spacing is
  // rebuilt as well.
  if (stored.kind == SqlKind::Text && stored.bytes == statement) {
    return {};
  }

  std::vector<std::string> storedColumns;
  auto info = connection.prepare("PRAGMA table_info(" + quoted(kAuthorizedKeyTable) + ")");
  while (info.step()) {
    storedColumns.push_back(info.column(1).bytes);
  }
  auto stores = [&](std::string_view name) {
    return std::find(storedColumns.begin(), storedColumns.end(), name) != storedColumns.end();
  };

  // The columns kept by the rebuild, in this definition's order.
  std::vector<std::string> shared;
  if (stores("id")) {
    shared.emplace_back("id");
  }
  std::vector<std::string> sharedFields;
  for (std::string_view column : authorizedKeyColumns()) {
    if (stores(column)) {
      shared.emplace_back(column);
      sharedFields.emplace_back(column);
    }
  }
  // Dropping the stored table loses data unless its columns (besides the id) are exactly the
  // shared ones, in the same order.
  std::vector<std::string> storedFields;
  for (const auto& c : storedColumns) {
    if (c != "id") {
      storedFields.push_back(c);
    }
  }
  // Stored id, a, b, x against wanted a, b compares (a, b, x) with (a, b): unsafe, as x would be
  // lost. Stored id, a compares (a) with (a): not marked, and the copy back leaves b to its
  // default.
  bool dropUnsafe = storedFields != sharedFields;

  const std::string table = quoted(kAuthorizedKeyTable);
  const std::string backupName = std::string(kAuthorizedKeyTable) + "_backup";
  const std::string backup = quoted(backupName);
  const std::string cols = columnList(shared);
  return {
      {false, authorizedKeyTableStatement("CREATE TEMP", backupName)},
      {false, "INSERT INTO " + backup + "(" + cols + ") SELECT " + cols + " FROM " + table},
      {dropUnsafe, "DROP TABLE " + table},
      {false, statement},
      {false, "INSERT INTO " + table + "(" + cols + ") SELECT " + cols + " FROM " + backup},
      {false, "DROP TABLE " + backup},
  };
}

std::string unsafeMigrationMessage(const std::vector<MigrationStep>& steps) {
  std::string out =
      "\n\nDatabase migration: manual intervention required.\n"
      "The unsafe actions are prefixed by '***' below:\n";
  for (const auto& step : steps) {
    out += '\n';
    out += step.unsafe ? "\t*** " : "\t";
    out += step.sql;
    out += ';';
  }
  return out;
}

std::vector<std::string> modelMigration(Connection& connection, std::ostream& log) {
  std::vector<MigrationStep> steps = planModelMigration(connection);
  for (const auto& step : steps) {
    if (step.unsafe) {
      throw UnsafeMigrationError(unsafeMigrationMessage(steps));
    }
  }
  std::vector<std::string> executed;
  for (const auto& step : steps) {
    // Logged and flushed before it runs, so a failing statement is the last one in the log.
    log << "Migrating: " << step.sql << std::endl;
    connection.prepare(step.sql).run();
    executed.push_back(step.sql);
  }
  return executed;
}

}  // namespace agent::db
