/*
 * Exercises how authorized keys are stored, from the exact table definition to the queries on it.
 * The migration tests prepare a database by hand, let the model migration bring it to the expected
 * table, and compare the schema text SQLite keeps. The decoding tests work on plain values without
 * a database, while the query tests use a fixture that creates the table first. Database work
 * mostly goes through a pool, where one run is one transaction, and results are often read back
 * over a separate connection, which sees just what was committed.
 */
#include "db/authorized_key.hpp"
#include "db/authorized_key_migration.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "db/db_fixture.hpp"
#include "db/migration.hpp"

namespace agent::db {
namespace {

using namespace std::chrono;
using testing::TempDb;

// Adjacent literals join with nothing between them, so every quote and space counts. SQLite keeps
// the text of a CREATE TABLE, which lets this one constant check both the generated statement and
// the stored schema.
constexpr std::string_view kStatement =
    R"(CREATE TABLE "authorized_key"("id" INTEGER PRIMARY KEY,"created_at" TIMESTAMP NOT NULL,)"
    R"("updated_at" TIMESTAMP NOT NULL,"name" VARCHAR NOT NULL,"pub_key" BLOB NOT NULL,)"
    R"("root" BOOLEAN NOT NULL,CONSTRAINT "unique_pub_key" UNIQUE ("pub_key")))";

// The first byte is overwritten after the fill, so keyOf(1) is 02 01 01 and so on. Different fills
// give different keys, and repeating a fill gives the duplicate that the UNIQUE constraint and the
// upsert tests need.
domain::CompressedKey keyOf(std::uint8_t fill) {
  domain::CompressedKey::Bytes b{};
  b.fill(fill);
  b[0] = 0x02;
  return domain::CompressedKey(b);
}

// Seconds and milliseconds add up: at(200, 250) is 200.25 seconds after the epoch.
Timestamp at(int secondsFromEpoch, int millis = 0) {
  return Timestamp{seconds{secondsFromEpoch} + milliseconds{millis}};
}

// Both time stamps start out equal, so when they differ later, the code under test moved one of
// them.
AuthorizedKey record(std::uint8_t fill, Timestamp t, std::string name, bool root) {
  return {t, t, std::move(name), keyOf(fill), root};
}

// Comparing this text before and after a run shows whether the table definition was altered or
// rebuilt.
std::string storedTableSql(const TempDb& db) {
  return db.scalar("SELECT sql FROM sqlite_master WHERE name='authorized_key'").bytes;
}

TEST(AuthorizedKey, TableStatementIsExact) { EXPECT_EQ(authorizedKeyTableStatement(), kStatement); }

TEST(AuthorizedKey, ModelMigrationCreatesThenKeeps) {
  TempDb db;
  Pool pool(db.file(), 1);
  std::ostringstream log;
  auto first = pool.run([&](Connection& c) { return modelMigration(c, log); });
  EXPECT_EQ(first, std::vector<std::string>{std::string(kStatement)});
  EXPECT_EQ(log.str(), "Migrating: " + std::string(kStatement) + "\n");
  EXPECT_EQ(storedTableSql(db), kStatement);

  // The second run finds the stored text equal to the model, so it must plan no step and log
  // nothing.
  std::ostringstream again;
  EXPECT_TRUE(pool.run([&](Connection& c) { return modelMigration(c, again); }).empty());
  EXPECT_EQ(again.str(), "");
}

TEST(AuthorizedKey, ModelMigrationRefusesToLoseTheEmailColumn) {
  TempDb db;
  Pool pool(db.file(), 1);
  std::ostringstream log;
  pool.run([&](Connection& c) {
    modelMigration(c, log);
    insertAuthorizedKey(c, record(1, at(0), "owner", true));
    // This step adds the Email column, which the model does not have, so rebuilding the table from
    // the model would lose it. A failing ASSERT leaves just the lambda, not the test.
    ASSERT_TRUE(runMigrations(c, {0, 0, 0}, {1, 0, 0}));
  });
  // Taken after the Email column was added, so the later comparison also proves that the column is
  // still there.
  const std::string before = storedTableSql(db);

  std::ostringstream second;
  try {
    // The refusal has to come as an exception before the first step runs, which is why the log is
    // checked for being empty further down.
    pool.run([&](Connection& c) { modelMigration(c, second); });
    FAIL() << "expected the unsafe migration to be refused";
  } catch (const UnsafeMigrationError& e) {
    std::string text = e.what();
    EXPECT_TRUE(
        text.starts_with("\n\nDatabase migration: manual intervention required.\n"
                         "The unsafe actions are prefixed by '***' below:\n"))
        << text;
    EXPECT_NE(text.find("*** DROP TABLE \"authorized_key\";"), std::string::npos) << text;
    // One line per planned step, each ending in a semicolon; only the drop is marked.
    auto lines = std::count(text.begin(), text.end(), ';');
    EXPECT_EQ(lines, 6);
    EXPECT_EQ(std::count(text.begin(), text.end(), '*'), 6);  // "***" in the heading and the drop
  }
  EXPECT_EQ(second.str(), "");  // nothing was executed
  EXPECT_EQ(storedTableSql(db), before);
  // The row inserted before the refusal must survive it.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM authorized_key"), SqlValue::ofInteger(1));
}

TEST(AuthorizedKey, ModelMigrationRebuildsASafeDifferenceKeepingRows) {
  TempDb db;
  {
    // The block closes this connection before the pool opens its own. The table has unquoted names
    // and no UNIQUE constraint, so its text differs from kStatement although no column would be
    // lost.
    Connection c = db.open();
    // Same columns in the same order, written differently.
    c.exec(
        "CREATE TABLE authorized_key (id INTEGER PRIMARY KEY, created_at TIMESTAMP NOT NULL, "
        "updated_at TIMESTAMP NOT NULL, name VARCHAR NOT NULL, pub_key BLOB NOT NULL, "
        "root BOOLEAN NOT NULL)");
    // The key literal is 02 followed by 64 hex digits, 1 + 32 = 33 bytes, the size that decoding
    // accepts. The id is 7 so that a rebuild that numbers rows afresh from 1 would be noticed.
    c.exec(
        "INSERT INTO authorized_key VALUES (7, '2020-01-02T03:04:05', '2020-01-02T03:04:05', "
        "'n', x'02" +
        std::string(64, 'a') + "', 1)");
  }
  Pool pool(db.file(), 1);
  std::ostringstream log;
  auto executed = pool.run([&](Connection& c) { return modelMigration(c, log); });
  EXPECT_EQ(executed.size(), 6u);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: it gives 0 on a match and npos otherwise.
  EXPECT_EQ(executed.front().rfind("CREATE TEMP TABLE \"authorized_key_backup\"(", 0), 0u);
  EXPECT_EQ(storedTableSql(db), kStatement);
  auto rows = pool.run([](Connection& c) { return selectAuthorizedKeys(c); });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 7);
  EXPECT_EQ(rows[0].key.authorizedKeyName, "n");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_temp_master"), SqlValue::ofInteger(0));
}

TEST(AuthorizedKey, ColumnOrderChangeMakesTheDropUnsafe) {
  TempDb db;
  Connection c = db.open();
  // updated_at and created_at have changed places compared with the model; names, types and
  // constraints of the columns are otherwise the same.
  c.exec(
      "CREATE TABLE authorized_key (id INTEGER PRIMARY KEY, updated_at TIMESTAMP NOT NULL, "
      "created_at TIMESTAMP NOT NULL, name VARCHAR NOT NULL, pub_key BLOB NOT NULL, "
      "root BOOLEAN NOT NULL)");
  // Planning returns the steps without running them, so the unsafe flags can be looked at without
  // provoking the refusal.
  auto steps = planModelMigration(c);
  ASSERT_EQ(steps.size(), 6u);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The expected flag is true for the third step alone, so the loop fails both when that step
    // counts as safe and when another counts as unsafe.
    EXPECT_EQ(steps[i].unsafe, i == 2) << steps[i].sql;
  }
}

TEST(AuthorizedKey, TimestampStoredForm) {
  // A whole second gets no fraction. Otherwise trailing zeros are dropped and leading ones kept:
  // 10 microseconds are .000010 and are stored as .00001.
  const std::vector<std::pair<Timestamp, std::string>> cases = {
      {at(0), "1970-01-01T00:00:00"},
      {at(1700000000), "2023-11-14T22:13:20"},
      {at(1700000000, 500), "2023-11-14T22:13:20.5"},
      {at(1700000000) + nanoseconds{123456789}, "2023-11-14T22:13:20.123456789"},
      {at(1700000000) + microseconds{10}, "2023-11-14T22:13:20.00001"},
  };
  for (const auto& [t, text] : cases) {
    EXPECT_EQ(renderTimestamp(t), text);
    auto back = parseTimestamp(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, t);
  }
  // Reading accepts more than writing produces: a space in place of the T, a closing Z and up to
  // twelve fraction digits.
  EXPECT_EQ(*parseTimestamp("2023-11-14 22:13:20.500000000000Z"), at(1700000000, 500));
  // Refused in turn: a date without a time, month 13, a point with no digits after it, thirteen
  // fraction digits, and a letter within the year.
  for (const char* bad : {"2023-11-14", "2023-13-01T00:00:00", "2023-11-14T22:13:20.",
                          "2023-11-14T22:13:20.1234567890123", "x023-11-14T22:13:20"}) {
    EXPECT_FALSE(parseTimestamp(bad)) << bad;
  }
}

TEST(AuthorizedKey, RowDecoding) {
  const SqlValue t = SqlValue::ofText("2020-01-02T03:04:05");
  const SqlValue name = SqlValue::ofText("phone");
  const SqlValue key = SqlValue::ofBlob(std::string(33, '\x02'));
  // Values stand in column order without the id: created, updated, name, key, root. The cases that
  // spoil one of the first three, or the number of values, are written out instead.
  auto row = [&](SqlValue pubKey, SqlValue root) {
    return std::vector<SqlValue>{t, t, name, std::move(pubKey), std::move(root)};
  };
  const std::string field = "Couldn't parse field `";
  // Error texts show a blob as hex digits, so the 33 bytes of 02 appear as 66 characters.
  std::string keyHex;
  for (int i = 0; i < 33; ++i) {
    keyHex += "02";
  }
  // The error is compared as a prefix, which lets a case give just the beginning of a long
  // message.
  struct Case {
    std::vector<SqlValue> values;
    std::string error;  // empty: decodes
    bool root = false;
  };
  // Any integer but zero is expected to read as true, hence the case with 2. A text of 66
  // characters in the key column fails because of its size, not its kind. A wrong number of values
  // is reported with the whole list instead of a field name.
  const std::vector<Case> cases = {
      {row(key, SqlValue::ofInteger(2)), "", true},
      {row(key, SqlValue::ofInteger(0)), "", false},
      {row(SqlValue::ofBlob(std::string(32, '\x02')), SqlValue::ofInteger(1)),
       field + "pubKey` from database results: Invalid Size"},
      {row(SqlValue::ofBlob(std::string(34, '\x02')), SqlValue::ofInteger(1)),
       field + "pubKey` from database results: Invalid Size"},
      {row(SqlValue::ofText(std::string(66, 'a')), SqlValue::ofInteger(1)),
       field + "pubKey` from database results: Invalid Size"},
      {row(key, SqlValue::ofText("yes")),
       field + "root` from database results: expected a boolean, received Text \"yes\""},
      {{SqlValue::ofText("later"), t, name, key, SqlValue::ofInteger(1)},
       field + "createdAt` from database results: not a time stamp: later"},
      {{t, SqlValue::null(), name, key, SqlValue::ofInteger(1)},
       field + "updatedAt` from database results: expected a time stamp, received Null"},
      {{t, t, SqlValue::ofInteger(3), key, SqlValue::ofInteger(1)},
       field + "name` from database results: expected a text, received Integer 3"},
      {{}, "AuthorizedKey: fromPersistValues failed on: []"},
      {{t, t, name, key},
       "AuthorizedKey: fromPersistValues failed on: [Text \"2020-01-02T03:04:05\",Text "
       "\"2020-01-02T03:04:05\",Text \"phone\",Blob 0x" +
           keyHex + "]"},
      {{t, t, name, key, SqlValue::ofInteger(1), SqlValue::ofInteger(1)},
       "AuthorizedKey: fromPersistValues failed on: [Text \"2020-01-02T03:04:05\""},
  };
  for (const auto& c : cases) {
    auto r = decodeAuthorizedKey(c.values);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->authorizedKeyRoot, c.root);
      // Encoding puts the key at index 3, and it must be the same blob that was decoded.
      EXPECT_EQ(encodeAuthorizedKey(*r)[3], key);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }
}

// Gives each test a new database file with the table already in place.
class KeyTable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ostringstream log;
    pool_.run([&](Connection& c) { modelMigration(c, log); });
  }
  TempDb db_;
  // Declared after db_ because its initializer needs the file name. Members are destroyed in
  // reverse order, so the connections close before the folder is removed.
  Pool pool_{db_.file(), 2};
};

TEST_F(KeyTable, UpsertChangesOnlyUpdatedAt) {
  auto first = pool_.run(
      [](Connection& c) { return upsertAuthorizedKey(c, record(1, at(100), "phone", true)); });
  // Fill 1 again means the same key, so this upsert meets the existing row. Its name, root flag
  // and creation time must be ignored; just the update time moves, from 100 to 200.25 seconds.
  AuthorizedKey again = record(1, at(200, 250), "laptop", false);
  auto second = pool_.run([&](Connection& c) { return upsertAuthorizedKey(c, again); });
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.key.authorizedKeyCreatedAt, at(100));
  EXPECT_EQ(second.key.authorizedKeyUpdatedAt, at(200, 250));
  EXPECT_EQ(second.key.authorizedKeyName, "phone");
  EXPECT_TRUE(second.key.authorizedKeyRoot);
  // 200.25 seconds are 3 minutes and 20.25 seconds, hence 00:03:20.25.
  EXPECT_EQ(db_.scalar("SELECT updated_at FROM authorized_key"),
            SqlValue::ofText("1970-01-01T00:03:20.25"));
  // Joins type and length into one value: the key must be stored as 33 raw bytes and not as hex
  // text.
  EXPECT_EQ(db_.scalar("SELECT typeof(pub_key) || length(pub_key) FROM authorized_key"),
            SqlValue::ofText("blob33"));

  auto other = pool_.run(
      [](Connection& c) { return upsertAuthorizedKey(c, record(2, at(300), "tablet", false)); });
  EXPECT_NE(other.id, first.id);
  EXPECT_EQ(pool_.run([](Connection& c) { return selectAuthorizedKeys(c); }),
            (std::vector<AuthorizedKeyEntity>{second, other}));
}

TEST_F(KeyTable, LookupsInsertAndDelete) {
  // The plain key goes in first, so the root lookup below has to pass over it.
  auto [plainId, rootId] = pool_.run([](Connection& c) {
    auto a = insertAuthorizedKey(c, record(1, at(1), "plain", false));
    auto b = insertAuthorizedKey(c, record(2, at(2), "root", true));
    return std::pair{a, b};
  });
  pool_.run([&](Connection& c) {
    EXPECT_EQ(getAuthorizedKey(c, plainId), record(1, at(1), "plain", false));
    // An id that is not in the table gives an empty optional and no exception.
    EXPECT_EQ(getAuthorizedKey(c, rootId + 100), std::nullopt);
    auto root = selectFirstRootKey(c);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->id, rootId);
  });
  // The unique public key is enforced by the table.
  EXPECT_THROW(
      pool_.run([](Connection& c) { insertAuthorizedKey(c, record(1, at(5), "dup", false)); }),
      DbError);
  // The result is the number of rows removed. Two also confirms that the refused duplicate left
  // nothing behind.
  EXPECT_EQ(pool_.run([](Connection& c) { return deleteAllAuthorizedKeys(c); }), 2);
  pool_.run([](Connection& c) {
    EXPECT_TRUE(selectAuthorizedKeys(c).empty());
    EXPECT_FALSE(selectFirstRootKey(c));
  });
}

TEST_F(KeyTable, UndecodableRowFailsTheRead) {
  // Raw SQL gets around the encoder, so a key of two bytes reaches the table. The temporary
  // connection closes at the end of this statement.
  db_.open().exec(
      "INSERT INTO authorized_key VALUES (1, '2020-01-02T03:04:05', '2020-01-02T03:04:05', 'n', "
      "x'0102', 0)");
  try {
    // One row that cannot be decoded fails the whole read; it is not skipped.
    pool_.run([](Connection& c) { return selectAuthorizedKeys(c); });
    FAIL() << "expected a DbError";
  } catch (const DbError& e) {
    EXPECT_STREQ(e.what(), "Couldn't parse field `pubKey` from database results: Invalid Size");
  }
}

}  // namespace
}  // namespace agent::db
