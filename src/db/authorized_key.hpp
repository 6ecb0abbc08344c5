#pragma once
// The owner keys: the table "authorized_key", its record, its row encoding and decoding, its
// definition, and the operations the agent runs on it (its automatic schema migration is in
// authorized_key_migration.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/compressed_key_column.hpp"
#include "db/pool.hpp"
#include "db/sql_value.hpp"
#include "db/timestamp.hpp"
#include "domain/result.hpp"

namespace agent::db {

// The row id SQLite assigns on insert.
using AuthorizedKeyId = std::int64_t;

struct AuthorizedKey {
  Timestamp authorizedKeyCreatedAt;
  Timestamp authorizedKeyUpdatedAt;
  std::string authorizedKeyName;
  domain::CompressedKey authorizedKeyPubKey;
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

// The table statement, character for character as the stored definition must read (for the
// table `table`, created with `createWord`).
std::string authorizedKeyTableStatement(std::string_view createWord = "CREATE",
                                        std::string_view table = kAuthorizedKeyTable);
// The stored columns besides the id, in the definition's order.
std::vector<std::string_view> authorizedKeyColumns();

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
