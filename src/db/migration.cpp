/*
 * Picks and runs the SQL scripts that take a database from one schema version to another, and
 * derives from file names which version a database has and what it should be called afterwards.
 * Script names are parsed into source and target versions, the search links these into a chain,
 * and the chain runs link by link on the caller's connection. The chain is settled before its
 * first statement runs. An SQL error is thrown midway, so undoing the earlier statements is left
 * to the caller's transaction.
 */
#include "db/migration.hpp"

#include <sqlite3.h>

#include <memory>

#include "domain/utf8.hpp"

namespace agent::db {

using domain::AppVersion;

// Cuts the name at every "::" and accepts exactly two pieces: "0.1.0::0.2.0" gives two, while a
// name without the separator gives one and "a::b::c" gives three.
std::optional<MigrationFile> parseMigrationFile(std::string_view name, std::string_view content) {
  constexpr std::string_view kSeparator = "::";
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = name.find(kSeparator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(name.substr(start));
      break;
    }
    pieces.push_back(name.substr(start, at - start));
    start = at + kSeparator.size();
  }
  if (pieces.size() != 2) {
    return std::nullopt;
  }
  auto source = domain::parseAppVersionText(pieces[0]);
  if (!source) {
    return std::nullopt;
  }
  auto target = domain::parseAppVersionText(pieces[1]);
  if (!target) {
    return std::nullopt;
  }
  return MigrationFile{*source, *target, std::string(content)};
}

std::optional<MigrationFile> parseMigrationFile(
    const std::pair<std::string_view, std::string_view>& file) {
  return parseMigrationFile(file.first, file.second);
}

MigrationCollection migrationCollectionOf(const std::vector<EmbeddedFile>& files) {
  MigrationCollection out;
  for (const auto& f : files) {
    if (auto m = parseMigrationFile(f.path, f.content)) {
      out.unMigrations.push_back(std::move(*m));
    }
  }
  return out;
}

const MigrationCollection& embeddedMigrations() {
  // Built on the first call, which C++ guards against concurrent first use.
  static const MigrationCollection collection = migrationCollectionOf(embedded_db());
  return collection;
}

namespace {

// How far a lies from b, number by number; compared lexicographically.
AppVersion distance(const AppVersion& a, const AppVersion& b) {
  return {domain::versionComponentDistance(a.major, b.major),
          domain::versionComponentDistance(a.minor, b.minor),
          domain::versionComponentDistance(a.patch, b.patch)};
}

}  // namespace

std::optional<std::vector<MigrationFile>> findMigrationPath(const AppVersion& start,
                                                            const AppVersion& goal,
                                                            const MigrationCollection& migrations) {
  // An empty collection gives nothing even when start equals goal; with a migration present, equal
  // versions give an empty chain, which counts as success.
  if (migrations.unMigrations.empty()) {
    return std::nullopt;
  }
  std::vector<MigrationFile> chain;
  AppVersion current = start;
  // Every step ends strictly closer to the goal, so this ends after at most as many steps as
  // there are migrations.
  while (current != goal) {
    const AppVersion d = distance(current, goal);
    const MigrationFile* taken = nullptr;
    for (const auto& m : migrations.unMigrations) {
      // The first fit is final, with no stepping back: for goal 0.3.0, a listed 0.1.0::0.2.0 is
      // taken before a later 0.1.0::0.3.0, and if nothing leads on from 0.2.0 the whole search
      // fails.
      if (m.sourceVersion == current && distance(m.targetVersion, goal) < d) {
        taken = &m;
        break;
      }
    }
    if (taken == nullptr) {
      return std::nullopt;
    }
    chain.push_back(*taken);
    current = taken->targetVersion;
  }
  return chain;
}

void executeMigrationFile(Connection& connection, const MigrationFile& migration) {
  const std::string& sql = migration.sqlContent;
  const std::string name = "migration " + domain::renderAppVersion(migration.sourceVersion) +
                           "::" + domain::renderAppVersion(migration.targetVersion);
  if (!domain::isValidUtf8(sql)) {
    throw DbError(name + " is not valid UTF-8");
  }
  // SQLite reads a statement text only up to its first NUL: past one it would find no statement
  // and make no progress, so such a text is refused before anything runs.
  if (sql.find('\0') != std::string::npos) {
    throw DbError(name + " holds a NUL byte");
  }
  sqlite3* db = connection.handle();
  const char* next = sql.c_str();
  const char* end = sql.c_str() + sql.size();
  // Every statement of the text runs, in order; rows must each be one number and are dropped.
  while (next < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // Each statement is compiled only after the earlier ones have run, so a script can create a
    // table and use it further on.
    int rc = sqlite3_prepare_v2(db, next, static_cast<int>(end - next), &raw, &tail);
    // Owned before the result check, so each way out of this round, throws included, finalises the
    // statement.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    if (rc != SQLITE_OK) {
      throw DbError(std::string("migration: ") + sqlite3_errmsg(db), sqlite3_extended_errcode(db));
    }
    if (tail == nullptr || tail <= next) {
      throw DbError(name + ": the statement reader made no progress");
    }
    next = tail;
    if (!stmt) {
      continue;  // only blanks or comments were left
    }
    for (;;) {
      rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) {
        break;
      }
      if (rc != SQLITE_ROW) {
        throw DbError(std::string("migration: ") + sqlite3_errmsg(db),
                      sqlite3_extended_errcode(db));
      }
      int type = sqlite3_column_type(stmt.get(), 0);
      if (sqlite3_column_count(stmt.get()) != 1 ||
          (type != SQLITE_INTEGER && type != SQLITE_FLOAT)) {
        throw DbError("migration: a result row is not one number");
      }
    }
  }
}

domain::Result<void, domain::QbError> runMigrations(Connection& connection, const AppVersion& start,
                                                    const AppVersion& goal,
                                                    const MigrationCollection& migrations) {
  auto chain = findMigrationPath(start, goal, migrations);
  if (!chain) {
    return domain::failure(domain::QbError(
        domain::PersistentE{"No path of migrations from " + domain::renderAppVersion(start) +
                            " to " + domain::renderAppVersion(goal)}));
  }
  // Only a missing path is returned as a failure value; an error in a script passes through here
  // as DbError.
  for (const auto& m : *chain) {
    executeMigrationFile(connection, m);
  }
  return {};
}

domain::Result<void, domain::QbError> runMigrations(Connection& connection, const AppVersion& start,
                                                    const AppVersion& goal) {
  return runMigrations(connection, start, goal, embeddedMigrations());
}

// ---------------------------------------------------------------------------------------------
// Database file names

namespace {
constexpr std::string_view kDbExtension = ".sqlite3";
}

std::optional<FoundDatabase> findDatabaseVersion(const std::vector<std::string>& names) {
  const std::string* only = nullptr;
  for (const auto& n : names) {
    // The test is on the end of the name, so side files such as "x.sqlite3-wal" do not count as a
    // second database.
    if (n.ends_with(kDbExtension)) {
      if (only != nullptr) {
        return std::nullopt;
      }
      only = &n;
    }
  }
  if (only == nullptr) {
    return std::nullopt;
  }
  std::string prefix = only->substr(0, only->find(kDbExtension));
  // The last dash separates the version, so the part before it may hold dashes: "my-agent-0.1.0"
  // gives "0.1.0". Without a dash the whole prefix must be the version.
  auto dash = prefix.rfind('-');
  std::string versionText = dash == std::string::npos ? prefix : prefix.substr(dash + 1);
  auto version = domain::parseAppVersionText(versionText);
  if (!version) {
    return std::nullopt;
  }
  return FoundDatabase{*only, prefix, *version};
}

std::optional<std::string> migratedDatabaseName(const FoundDatabase& found,
                                                const AppVersion& version) {
  const std::string versionText = domain::renderAppVersion(version);
  if (found.name.ends_with("-" + versionText + std::string(kDbExtension))) {
    return std::nullopt;
  }
  auto dash = found.prefix.rfind('-');
  // The dash stays in the base: "agent-0.1.0.sqlite3" at 0.2.0 gives "agent-" and then
  // "agent-0.2.0.sqlite3".
  std::string base = dash == std::string::npos ? "" : found.prefix.substr(0, dash + 1);
  std::string name = base + versionText + std::string(kDbExtension);
  // Catches names without a dash, which the test above misses: "0.1.0.sqlite3" at 0.1.0 builds the
  // same name again.
  if (name == found.name) {
    return std::nullopt;
  }
  return name;
}

}  // namespace agent::db
