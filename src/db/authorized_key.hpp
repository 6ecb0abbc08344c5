#pragma once
// The owner keys: the table "authorized_key", its record, its row encoding and decoding, its
// automatic schema migration, and the operations the agent runs on it.
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "auth/compressed_key.hpp"
#include "db/pool.hpp"
#include "db/sql_value.hpp"
#include "domain/result.hpp"

namespace agent::db {

// A UTC time stamp, to the nanosecond.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// "%FT%T%Q": 2024-01-02T03:04:05, with "." and the fraction only when it is not zero (trailing
// zeros dropped), no zone.
std::string renderTimestamp(Timestamp t);
// Reads the stored form; also accepts a blank for the "T", up to twelve fraction digits (beyond
// nanoseconds they are dropped) and a trailing "Z".
domain::Result<Timestamp, std::string> parseTimestamp(std::string_view text);

// The row id SQLite assigns on insert.
using AuthorizedKeyId = std::int64_t;

struct AuthorizedKey {
  Timestamp authorizedKeyCreatedAt;
  Timestamp authorizedKeyUpdatedAt;
  std::string authorizedKeyName;
  auth::CompressedKey authorizedKeyPubKey;
  bool authorizedKeyRoot = false;

  bool operator==(const AuthorizedKey&) const = default;
};

// A row with its id.
struct AuthorizedKeyEntity {
  AuthorizedKeyId id = 0;
  AuthorizedKey key;

  bool operator==(const AuthorizedKeyEntity&) const = default;
};

inline constexpr std::string_view kAuthorizedKeyTable = "authorized_key";
inline constexpr std::string_view kUniquePubKey = "unique_pub_key";

// The five column values in field order: time stamp, time stamp, text, blob, boolean (0/1).
std::vector<SqlValue> encodeAuthorizedKey(const AuthorizedKey& key);
// The five values of a row (without the id), or the failure text.
domain::Result<AuthorizedKey, std::string> decodeAuthorizedKey(const std::vector<SqlValue>& values);

// The table statement, character for character as the stored definition must read.
std::string authorizedKeyTableStatement();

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

// Table operations, each inside the caller's transaction. A row that does not decode raises
// DbError.
std::optional<AuthorizedKey> getAuthorizedKey(Connection& connection, AuthorizedKeyId id);
// Every row with its id, in table order.
std::vector<AuthorizedKeyEntity> selectAuthorizedKeys(Connection& connection);
// The first row whose root flag is true.
std::optional<AuthorizedKeyEntity> selectFirstRootKey(Connection& connection);
// Inserts the row; raises DbError when its public key is already stored.
AuthorizedKeyId insertAuthorizedKey(Connection& connection, const AuthorizedKey& key);
// Inserts the row or, when a row holds the same public key, sets only that row's updated_at to
// the record's. Returns the stored row.
AuthorizedKeyEntity upsertAuthorizedKey(Connection& connection, const AuthorizedKey& key);
// Deletes every row; returns how many there were.
int deleteAllAuthorizedKeys(Connection& connection);

}  // namespace agent::db
