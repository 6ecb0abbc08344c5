#include "db/authorized_key.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <ostream>

namespace agent::db {

using domain::failure;

// ---------------------------------------------------------------------------------------------
// Time stamps

std::string renderTimestamp(Timestamp t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{t - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  auto fraction = tod.subseconds().count();
  if (fraction != 0) {
    std::string digits = fmt::format("{:09}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  return out;
}

namespace {

// Reads exactly `count` decimal digits at `pos`.
bool readDigits(std::string_view s, std::size_t& pos, std::size_t count, int& value) {
  if (pos + count > s.size()) {
    return false;
  }
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

domain::Result<Timestamp, std::string> parseTimestamp(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return failure("not a time stamp: " + std::string(text)); };
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!readDigits(text, pos, 4, y) || !expect(text, pos, '-') || !readDigits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !readDigits(text, pos, 2, d)) {
    return bad();
  }
  if (!expect(text, pos, 'T') && !expect(text, pos, ' ')) {
    return bad();
  }
  if (!readDigits(text, pos, 2, h) || !expect(text, pos, ':') || !readDigits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !readDigits(text, pos, 2, sec)) {
    return bad();
  }
  std::int64_t nanos = 0;
  if (expect(text, pos, '.')) {
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
      }
      ++digits;
      ++pos;
    }
    if (digits == 0 || digits > 12) {
      return bad();
    }
    for (std::size_t i = digits; i < 9; ++i) {
      nanos *= 10;
    }
  }
  expect(text, pos, 'Z');
  if (pos != text.size()) {
    return bad();
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) {
    return bad();
  }
  return Timestamp{sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{nanos}};
}

// ---------------------------------------------------------------------------------------------
// Row encoding and decoding

namespace {

struct Column {
  std::string_view fieldName;
  std::string_view column;
  std::string_view sqlType;
};

constexpr Column kColumns[] = {
    {"createdAt", "created_at", "TIMESTAMP"},
    {"updatedAt", "updated_at", "TIMESTAMP"},
    {"name", "name", "VARCHAR"},
    {"pubKey", "pub_key", "BLOB"},
    {"root", "root", "BOOLEAN"},
};

constexpr std::string_view kSelectColumns =
    R"("id","created_at","updated_at","name","pub_key","root")";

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

domain::Result<bool, std::string> decodeBool(const SqlValue& v) {
  if (v.kind != SqlKind::Integer) {
    return failure("expected a boolean, received " + showSqlValue(v));
  }
  return v.integer != 0;
}

std::string fieldFailure(std::string_view fieldName, const std::string& message) {
  return fmt::format("Couldn't parse field `{}` from database results: {}", fieldName, message);
}

AuthorizedKeyEntity readEntity(const Statement& st) {
  std::vector<SqlValue> row = st.row();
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
          auth::compressedKeyToPersistValue(key.authorizedKeyPubKey),
          SqlValue::ofInteger(key.authorizedKeyRoot ? 1 : 0)};
}

domain::Result<AuthorizedKey, std::string> decodeAuthorizedKey(
    const std::vector<SqlValue>& values) {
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
  auto pubKey = auth::compressedKeyFromPersistValue(values[3]);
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
// Automatic migration

namespace {

std::string tableStatement(std::string_view createWord, std::string_view table) {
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
  s += ",CONSTRAINT ";
  s += quoted(kUniquePubKey);
  s += " UNIQUE (";
  s += quoted("pub_key");
  s += "))";
  return s;
}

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

std::string authorizedKeyTableStatement() { return tableStatement("CREATE", kAuthorizedKeyTable); }

std::vector<MigrationStep> planModelMigration(Connection& connection) {
  const std::string statement = authorizedKeyTableStatement();
  auto select = connection.prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name=?");
  select.bindText(1, kAuthorizedKeyTable);
  if (!select.step()) {
    return {{false, statement}};
  }
  SqlValue stored = select.column(0);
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
  for (const auto& c : kColumns) {
    if (stores(c.column)) {
      shared.emplace_back(c.column);
      sharedFields.emplace_back(c.column);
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
  bool dropUnsafe = storedFields != sharedFields;

  const std::string table = quoted(kAuthorizedKeyTable);
  const std::string backupName = std::string(kAuthorizedKeyTable) + "_backup";
  const std::string backup = quoted(backupName);
  const std::string cols = columnList(shared);
  return {
      {false, tableStatement("CREATE TEMP", backupName)},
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
    log << "Migrating: " << step.sql << std::endl;
    connection.prepare(step.sql).run();
    executed.push_back(step.sql);
  }
  return executed;
}

// ---------------------------------------------------------------------------------------------
// Table operations

std::optional<AuthorizedKey> getAuthorizedKey(Connection& connection, AuthorizedKeyId id) {
  auto st = connection.prepare("SELECT " + std::string(kSelectColumns) +
                               " FROM \"authorized_key\" WHERE \"id\"=?");
  st.bindInteger(1, id);
  if (!st.step()) {
    return std::nullopt;
  }
  return readEntity(st).key;
}

std::vector<AuthorizedKeyEntity> selectAuthorizedKeys(Connection& connection) {
  auto st =
      connection.prepare("SELECT " + std::string(kSelectColumns) + " FROM \"authorized_key\"");
  std::vector<AuthorizedKeyEntity> out;
  while (st.step()) {
    out.push_back(readEntity(st));
  }
  return out;
}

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

Statement insertStatement(Connection& connection, const AuthorizedKey& key, std::string_view tail) {
  auto st = connection.prepare(
      "INSERT INTO \"authorized_key\"(\"created_at\",\"updated_at\",\"name\",\"pub_key\",\"root\") "
      "VALUES (?,?,?,?,?)" +
      std::string(tail));
  auto values = encodeAuthorizedKey(key);
  for (std::size_t i = 0; i < values.size(); ++i) {
    st.bind(static_cast<int>(i + 1), values[i]);
  }
  return st;
}

}  // namespace

AuthorizedKeyId insertAuthorizedKey(Connection& connection, const AuthorizedKey& key) {
  insertStatement(connection, key, "").run();
  return connection.lastInsertRowId();
}

AuthorizedKeyEntity upsertAuthorizedKey(Connection& connection, const AuthorizedKey& key) {
  insertStatement(connection, key,
                  " ON CONFLICT(\"pub_key\") DO UPDATE SET \"updated_at\"=excluded.\"updated_at\"")
      .run();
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
  return connection.changes();
}

}  // namespace agent::db
