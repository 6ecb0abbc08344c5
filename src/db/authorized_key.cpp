/*
 * Turns owner keys into rows of the authorized_key table and back, and runs the queries on that
 * table. Writes pass through encodeAuthorizedKey; reads pass through readEntity, which takes off
 * the id and gives the remaining values to decodeAuthorizedKey. The two sides agree by column
 * position alone. Decoding reports a bad value as a failed result, which readEntity turns into a
 * DbError, so a damaged row ends the query instead of being skipped. No function here opens a
 * transaction; that is left to the caller.
 */
#include "db/authorized_key.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace agent::db {

using domain::failure;

// ---------------------------------------------------------------------------------------------
// Row encoding and decoding

namespace {

struct Column {
  std::string_view fieldName;
  std::string_view column;
  std::string_view sqlType;
};

// The order is a contract: the SELECT lists, the INSERT, encodeAuthorizedKey and
// decodeAuthorizedKey all follow it by position, so a column added or moved here has to change
// there as well. The id is left out because the table statement and readEntity treat it
// separately.
constexpr Column kColumns[] = {
    {"createdAt", "created_at", "TIMESTAMP"},
    {"updatedAt", "updated_at", "TIMESTAMP"},
    {"name", "name", "VARCHAR"},
    {"pubKey", "pub_key", "BLOB"},
    {"root", "root", "BOOLEAN"},
};

constexpr std::string_view kSelectColumns =
    R"("id","created_at","updated_at","name","pub_key","root")";

// The reads of every signed request (the bearer-token check and the key guards), kept compiled.
constexpr std::string_view kSelectAll =
    R"(SELECT "id","created_at","updated_at","name","pub_key","root" FROM "authorized_key")";
constexpr std::string_view kSelectById =
    R"(SELECT "id","created_at","updated_at","name","pub_key","root" FROM "authorized_key" WHERE "id"=?)";

// The name goes in unchanged, so it must not contain a double quote itself.
std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

domain::Result<Timestamp, std::string> decodeTimestamp(const SqlValue& v) {
  if (v.kind != SqlKind::Text) {
    return failure("expected a time stamp, received " + showSqlValue(v));
  }
  return parseTimestamp(v.bytes);
}

domain::Result<std::string, std::string> decodeText(const SqlValue& v) {
  if (v.kind != SqlKind::Text) {
    return failure("expected a text, received " + showSqlValue(v));
  }
  return v.bytes;
}

// Any non-zero integer reads as true, while encodeAuthorizedKey writes 1 or 0. selectFirstRootKey
// compares with exactly 1, so a stored 2 would decode as root but not be found there.
domain::Result<bool, std::string> decodeBool(const SqlValue& v) {
  if (v.kind != SqlKind::Integer) {
    return failure("expected a boolean, received " + showSqlValue(v));
  }
  return v.integer != 0;
}

std::string fieldFailure(std::string_view fieldName, const std::string& message) {
  return fmt::format("Couldn't parse field `{}` from database results: {}", fieldName, message);
}

// The statement must stand on a row, that is, its last step() returned true.
AuthorizedKeyEntity readEntity(const Statement& st) {
  std::vector<SqlValue> row = st.row();
  // Copied out before the erase, which shifts the other values down so that created_at lands at
  // index 0, where decodeAuthorizedKey expects it.
  SqlValue id = row.front();
  row.erase(row.begin());
  if (id.kind != SqlKind::Integer) {
    throw DbError("authorized_key: row id is not an integer: " + showSqlValue(id));
  }
  auto key = decodeAuthorizedKey(row);
  if (!key) {
    throw DbError(key.error());
  }
  return {id.integer, std::move(key).value()};
}

}  // namespace

std::vector<SqlValue> encodeAuthorizedKey(const AuthorizedKey& key) {
  return {SqlValue::ofText(renderTimestamp(key.authorizedKeyCreatedAt)),
          SqlValue::ofText(renderTimestamp(key.authorizedKeyUpdatedAt)),
          SqlValue::ofText(key.authorizedKeyName),
          compressedKeyToPersistValue(key.authorizedKeyPubKey),
          SqlValue::ofInteger(key.authorizedKeyRoot ? 1 : 0)};
}

domain::Result<AuthorizedKey, std::string> decodeAuthorizedKey(
    const std::vector<SqlValue>& values) {
  // Guards the fixed indexes below. Fields are then decoded in column order and the first bad one
  // decides the error, so a row with a bad name and a bad root reports the name.
  if (values.size() != 5) {
    return failure("AuthorizedKey: fromPersistValues failed on: " + showSqlValues(values));
  }
  auto createdAt = decodeTimestamp(values[0]);
  if (!createdAt) {
    return failure(fieldFailure("createdAt", createdAt.error()));
  }
  auto updatedAt = decodeTimestamp(values[1]);
  if (!updatedAt) {
    return failure(fieldFailure("updatedAt", updatedAt.error()));
  }
  auto name = decodeText(values[2]);
  if (!name) {
    return failure(fieldFailure("name", name.error()));
  }
  auto pubKey = compressedKeyFromPersistValue(values[3]);
  if (!pubKey) {
    return failure(fieldFailure("pubKey", pubKey.error()));
  }
  auto root = decodeBool(values[4]);
  if (!root) {
    return failure(fieldFailure("root", root.error()));
  }
  return AuthorizedKey{*createdAt, *updatedAt, std::move(name).value(), *pubKey, *root};
}

// ---------------------------------------------------------------------------------------------
// The table definition

std::string authorizedKeyTableStatement(std::string_view createWord, std::string_view table) {
  // With "CREATE" and "authorized_key" the text begins: CREATE TABLE "authorized_key"("id" INTEGER
  // PRIMARY KEY,"created_at" TIMESTAMP NOT NULL, and goes on through kColumns to the constraint.
  // Both words are parameters, so the same definition can be produced under another table name.
  std::string s(createWord);
  s += " TABLE ";
  s += quoted(table);
  s += "(\"id\" INTEGER PRIMARY KEY";
  for (const auto& c : kColumns) {
    s += ',';
    s += quoted(c.column);
    s += ' ';
    s += c.sqlType;
    s += " NOT NULL";
  }
  // upsertAuthorizedKey depends on this constraint: ON CONFLICT("pub_key") needs a unique
  // constraint on that column to match.
  s += ",CONSTRAINT ";
  s += quoted(kUniquePubKey);
  s += " UNIQUE (";
  s += quoted("pub_key");
  s += "))";
  return s;
}

// The views point into string literals, so they stay valid after the vector is gone.
std::vector<std::string_view> authorizedKeyColumns() {
  std::vector<std::string_view> out;
  for (const auto& c : kColumns) {
    out.push_back(c.column);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Table operations

std::optional<AuthorizedKey> getAuthorizedKey(Connection& connection, AuthorizedKeyId id) {
  // The id is the primary key, so a single step finds the row or shows that there is none.
  auto st = connection.prepareCached(kSelectById);
  st.bindInteger(1, id);
  if (!st.step()) {
    return std::nullopt;
  }
  return readEntity(st).key;
}

std::vector<AuthorizedKeyEntity> selectAuthorizedKeys(Connection& connection) {
  auto st = connection.prepareCached(kSelectAll);
  std::vector<AuthorizedKeyEntity> out;
  while (st.step()) {
    out.push_back(readEntity(st));
  }
  return out;
}

// There is no ORDER BY: with several root keys, which one comes back is up to the database.
std::optional<AuthorizedKeyEntity> selectFirstRootKey(Connection& connection) {
  auto st = connection.prepare("SELECT " + std::string(kSelectColumns) +
                               " FROM \"authorized_key\" WHERE \"root\"=? LIMIT 1");
  st.bindInteger(1, 1);
  if (!st.step()) {
    return std::nullopt;
  }
  return readEntity(st);
}

namespace {

// Prepares and binds but does not run; `tail` follows the VALUES list, which lets the plain insert
// and the upsert share the column list and the binding.
Statement insertStatement(Connection& connection, const AuthorizedKey& key, std::string_view tail) {
  auto st = connection.prepare(
      "INSERT INTO \"authorized_key\"(\"created_at\",\"updated_at\",\"name\",\"pub_key\",\"root\") "
      "VALUES (?,?,?,?,?)" +
      std::string(tail));
  auto values = encodeAuthorizedKey(key);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQL parameters count from 1, so values[0] is bound to parameter 1 and values[4] to parameter
    // 5.
    st.bind(static_cast<int>(i + 1), values[i]);
  }
  return st;
}

}  // namespace

AuthorizedKeyId insertAuthorizedKey(Connection& connection, const AuthorizedKey& key) {
  // The empty tail leaves a duplicate public key to the unique constraint. The row id has to be
  // read right after, before another insert on this connection replaces it.
  insertStatement(connection, key, "").run();
  return connection.lastInsertRowId();
}

// When the public key is already stored, only updated_at changes: the id, name, root flag and
// created_at of the old row stay. Registering a key stored as "a" again under the name "b"
// therefore returns an entity named "a".
AuthorizedKeyEntity upsertAuthorizedKey(Connection& connection, const AuthorizedKey& key) {
  insertStatement(connection, key,
                  " ON CONFLICT(\"pub_key\") DO UPDATE SET \"updated_at\"=excluded.\"updated_at\"")
      .run();
  // Looked up by public key because the update path inserts no row, so the last insert id could
  // belong to a different one.
  auto st = connection.prepare("SELECT " + std::string(kSelectColumns) +
                               " FROM \"authorized_key\" WHERE \"pub_key\"=?");
  st.bindBlob(1, key.authorizedKeyPubKey.byteString());
  if (!st.step()) {
    throw DbError("authorized_key: upserted row not found");
  }
  return readEntity(st);
}

int deleteAllAuthorizedKeys(Connection& connection) {
  connection.prepare("DELETE FROM \"authorized_key\"").run();
  // Counts the rows of the DELETE just run, 0 for an empty table; another write in between would
  // change the number.
  return connection.changes();
}

}  // namespace agent::db
