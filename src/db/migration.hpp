#pragma once
// The schema migrations carried in the program (named "source::target"), the search for a chain
// of them between two versions, and their execution.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.hpp"
#include "domain/error.hpp"
#include "domain/result.hpp"
#include "domain/version.hpp"
#include "sys/embedded.hpp"

namespace agent::db {

struct MigrationFile {
  domain::AppVersion sourceVersion;
  domain::AppVersion targetVersion;
  std::string sqlContent;  // the file's bytes as embedded

  bool operator==(const MigrationFile&) const = default;
};

struct MigrationCollection {
  std::vector<MigrationFile> unMigrations;  // order matters: the search takes the first fit

  bool operator==(const MigrationCollection&) const = default;
};

// "a.b.c::x.y.z" with exactly one "::" and two versions gives the migration; anything else gives
// nothing. The content is taken unchanged.
std::optional<MigrationFile> parseMigrationFile(std::string_view name, std::string_view content);
std::optional<MigrationFile> parseMigrationFile(
    const std::pair<std::string_view, std::string_view>& file);

// The files that name a migration, in the given order; the others are left out silently.
MigrationCollection migrationCollectionOf(const std::vector<EmbeddedFile>& files);
// The collection of the program's embedded migrations (computed once).
const MigrationCollection& embeddedMigrations();

// The chain of migrations from `start` to `goal`, found greedily: at each version the first
// migration that starts there and ends strictly closer to the goal. Nothing when there is none.
std::optional<std::vector<MigrationFile>> findMigrationPath(const domain::AppVersion& start,
                                                            const domain::AppVersion& goal,
                                                            const MigrationCollection& migrations);

// Runs one migration's SQL on the connection. Invalid UTF-8 or a statement SQLite rejects raises;
// rows the statement yields must each be one number and are discarded.
void executeMigrationFile(Connection& connection, const MigrationFile& migration);

// Runs the chain from `start` to `goal` over the embedded migrations, inside the caller's
// transaction. No chain: the PersistentE failure "No path of migrations from <start> to <goal>",
// with nothing executed.
domain::Result<void, domain::QbError> runMigrations(Connection& connection,
                                                    const domain::AppVersion& start,
                                                    const domain::AppVersion& goal);
// The same over a collection of the caller's.
domain::Result<void, domain::QbError> runMigrations(Connection& connection,
                                                    const domain::AppVersion& start,
                                                    const domain::AppVersion& goal,
                                                    const MigrationCollection& migrations);

// Database file names in the working directory.
struct FoundDatabase {
  std::string name;    // the file name
  std::string prefix;  // the part before the first ".sqlite3"
  domain::AppVersion version;
};
// The one name that ends in ".sqlite3" and carries a version (<prefix>-<version>.sqlite3): nothing
// when not exactly one name ends so, or when its version does not read.
std::optional<FoundDatabase> findDatabaseVersion(const std::vector<std::string>& names);
// The name the found database file gets once it is at `version`: nothing when `name` already
// carries that version ("...-<version>.sqlite3"), so a file the pool may have open is never
// renamed away; else the prefix without its version part, "-", the version and ".sqlite3".
std::optional<std::string> migratedDatabaseName(const FoundDatabase& found,
                                                const domain::AppVersion& version);

}  // namespace agent::db
