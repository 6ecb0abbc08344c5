/*
 * Covers the versioned migrations: parsing names of the form from::to, finding a chain between two
 * versions, running that chain, and picking and renaming the database file by the version in its
 * name. Parsing, path search and file naming work on plain values without a database. The tests
 * that run SQL first create the model's table, then act inside a pool transaction and look at the
 * outcome over a separate connection once that transaction has ended.
 */
#include "db/migration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "db/authorized_key.hpp"
#include "db/authorized_key_migration.hpp"
#include "db/db_fixture.hpp"

namespace agent::db {
namespace {

using domain::AppVersion;
using testing::TempDb;

// The parse result is used unchecked, so the text must be a valid version.
AppVersion v(std::string_view text) { return *domain::parseAppVersionText(text); }

// "a::b" entries with the name as content, so a chain can be compared by its names.
MigrationCollection collectionOf(const std::vector<std::string>& names) {
  MigrationCollection c;
  for (const auto& n : names) {
    // Each name must parse, since the result is used unchecked. The order given is kept, because
    // the path search depends on it.
    c.unMigrations.push_back(*parseMigrationFile(n, n));
  }
  return c;
}

// Keeps two outcomes apart: no value means there is no path, an empty list means there is nothing
// to do. The list holds the content of each step, which equals its name for collectionOf and is
// the SQL for the embedded collection.
std::optional<std::vector<std::string>> pathNames(std::string_view from, std::string_view to,
                                                  const MigrationCollection& c) {
  auto path = findMigrationPath(v(from), v(to), c);
  if (!path) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const auto& m : *path) {
    names.push_back(m.sqlContent);
  }
  return names;
}

using Names = std::vector<std::string>;

TEST(MigrationFile, NamesThatAreMigrations) {
  auto m = parseMigrationFile("0.0.0::1.0.0", "ALTER TABLE x;");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (MigrationFile{v("0.0.0"), v("1.0.0"), "ALTER TABLE x;"}));
  // A step from a version to itself is a valid name; whether it is ever used is left to the path
  // search. This call also covers the overload that takes a pair.
  EXPECT_EQ(parseMigrationFile(std::pair<std::string_view, std::string_view>("1.0.0::1.0.0", "")),
            (MigrationFile{v("1.0.0"), v("1.0.0"), ""}));
  // 65535 is the largest number a version part may hold; 65536 is among the refused names below.
  // Content is kept as it is, surrounding spaces included.
  EXPECT_EQ(parseMigrationFile("65535.0.1::0.0.0", " x ")->sqlContent, " x ");
  // A name must be exactly two complete versions with one double colon between them. An extension
  // is not stripped, so a trailing .sql makes the name invalid.
  for (const char* bad :
       {"1.0.0", "0.0.0:1.0.0", "0.0.0::1.0.0::2.0.0", "::1.0.0", "0.0.0::", "0.0.0:::1.0.0",
        "0.0.0::1.0", "0.0.0::65536.0.0", "0.0.0::1.0.0.sql", ""}) {
    EXPECT_FALSE(parseMigrationFile(bad, "SELECT 1")) << bad;
  }
}

TEST(MigrationFile, CollectionKeepsOrderAndDropsInvalidNames) {
  const std::vector<EmbeddedFile> files = {
      {"1.0.0::2.0.0", "b"}, {"README", "x"}, {"0.0.0::1.0.0", "a"}, {"0.0.0-1.0.0", "y"}};
  // The later step stays in front: entries are not sorted, and names that do not parse are left
  // out without an error.
  EXPECT_EQ(migrationCollectionOf(files),
            (MigrationCollection{{{v("1.0.0"), v("2.0.0"), "b"}, {v("0.0.0"), v("1.0.0"), "a"}}}));
  EXPECT_TRUE(migrationCollectionOf({{"bad", "x"}}).unMigrations.empty());
  // Pins the full embedded collection. Adding a migration means extending this list and looking
  // again at the path cases of the next test.
  EXPECT_EQ(embeddedMigrations(),
            (MigrationCollection{
                {{v("0.0.0"), v("1.0.0"), "ALTER TABLE authorized_key ADD Email varchar(255);"}}}));
}

TEST(MigrationPath, WithTheEmbeddedMigration) {
  const auto& c = embeddedMigrations();
  const std::string step = "ALTER TABLE authorized_key ADD Email varchar(255);";
  // The single step fits only when it starts and ends exactly at the versions asked for. A target
  // short of it (0.9.9) or beyond it (1.2.3) has no path, and a step is not run backwards.
  const std::vector<std::tuple<std::string, std::string, std::optional<Names>>> cases = {
      {"0.0.0", "1.0.0", Names{step}},  {"1.0.0", "1.0.0", Names{}},
      {"0.0.0", "0.0.0", Names{}},      {"0.0.0", "2.0.0", std::nullopt},
      {"0.0.0", "1.2.3", std::nullopt}, {"0.0.0", "0.9.9", std::nullopt},
      {"1.0.0", "2.0.0", std::nullopt}, {"1.0.0", "0.0.0", std::nullopt},
  };
  for (const auto& [from, to, expected] : cases) {
    EXPECT_EQ(pathNames(from, to, c), expected) << from << " -> " << to;
  }
}

// The search takes the first entry that starts at the current version and ends closer to the
// target, and does not go back on that choice. Distance is the three absolute differences,
// compared from the left. Seen from 2.0.0, version 0.0.0 is at (2,0,0) and 1.9.9 at (1,9,9), which
// is closer, while 0.5.0 at (2,5,0) is farther and is passed over.
TEST(MigrationPath, GreedyFirstFitOverOtherCollections) {
  // Each case gives the collection, the start, the target and the expected chain. The order of
  // names within a collection matters: swapping the same two entries turns a dead end into a path.
  const std::vector<std::tuple<Names, std::string, std::string, std::optional<Names>>> cases = {
      {{"0.0.0::1.0.0", "1.0.0::2.0.0"}, "0.0.0", "2.0.0", Names{"0.0.0::1.0.0", "1.0.0::2.0.0"}},
      // the next step stands earlier in the collection
      {{"1.0.0::2.0.0", "0.0.0::1.0.0"}, "0.0.0", "2.0.0", Names{"0.0.0::1.0.0", "1.0.0::2.0.0"}},
      // first fit wins although it leads to a dead end
      {{"0.0.0::1.0.0", "0.0.0::2.0.0"}, "0.0.0", "2.0.0", std::nullopt},
      {{"0.0.0::2.0.0", "0.0.0::1.0.0"}, "0.0.0", "2.0.0", Names{"0.0.0::2.0.0"}},
      // as far as the start: passed over
      {{"0.0.0::4.0.0", "0.0.0::2.0.0"}, "0.0.0", "2.0.0", Names{"0.0.0::2.0.0"}},
      {{"0.0.0::0.5.0", "0.0.0::2.0.0"}, "0.0.0", "2.0.0", Names{"0.0.0::2.0.0"}},
      // closer lexicographically although a later number grows
      {{"0.0.0::1.9.9"}, "0.0.0", "2.0.0", std::nullopt},
      {{"0.0.0::1.9.9", "1.9.9::2.0.0"}, "0.0.0", "2.0.0", Names{"0.0.0::1.9.9", "1.9.9::2.0.0"}},
      // a downgrade on the way
      {{"0.0.0::2.0.1", "2.0.1::2.0.0"}, "0.0.0", "2.0.0", Names{"0.0.0::2.0.1", "2.0.1::2.0.0"}},
      {{"3.0.0::2.0.0", "2.0.0::0.0.0"}, "3.0.0", "0.0.0", Names{"3.0.0::2.0.0", "2.0.0::0.0.0"}},
      // a step to itself is never taken
      {{"0.0.0::0.0.0", "0.0.0::1.0.0"}, "0.0.0", "1.0.0", Names{"0.0.0::1.0.0"}},
      {{"0.0.0::0.0.0"}, "0.0.0", "1.0.0", std::nullopt},
      // equal versions need nothing, whatever the collection holds
      {{"0.0.0::0.0.0"}, "5.5.5", "5.5.5", Names{}},
      // empty collection: no path, even for equal versions
      {{}, "1.0.0", "1.0.0", std::nullopt},
      // 0 and 65535 differ by 65535, no wrap-around
      {{"0.0.0::65535.0.0"}, "0.0.0", "65535.0.0", Names{"0.0.0::65535.0.0"}},
      {{"65535.65535.65535::0.0.0"},
       "65535.65535.65535",
       "0.0.0",
       Names{"65535.65535.65535::0.0.0"}},
      {{"0.0.0::0.0.65535"}, "0.0.0", "0.0.1", std::nullopt},
  };
  for (const auto& [names, from, to, expected] : cases) {
    EXPECT_EQ(pathNames(from, to, collectionOf(names)), expected)
        << ::testing::PrintToString(names) << " " << from << " -> " << to;
  }
}

class Runner : public ::testing::Test {
 protected:
  // The embedded step alters authorized_key, so that table has to exist before a chain can run.
  void SetUp() override {
    std::ostringstream log;
    pool_.run([&](Connection& c) { modelMigration(c, log); });
  }
  // Reads over its own connection, so a column added in a transaction that was rolled back does
  // not count.
  bool hasEmailColumn() const {
    return db_.scalar(
               "SELECT count(*) FROM pragma_table_info('authorized_key') WHERE "
               "name='Email'") == SqlValue::ofInteger(1);
  }
  // Call this only on a failed result. An error of another kind yields a fixed text, so the
  // comparison fails with something readable instead of following a null pointer.
  std::string failureOf(const domain::Result<void, domain::QbError>& r) {
    const auto* e = r.error().as<domain::PersistentE>();
    return e ? e->message : "not a PersistentE";
  }
  TempDb db_;
  Pool pool_{db_.file(), 1};
};

TEST_F(Runner, EmbeddedChainRunsOnceThenFailsAndRollsBack) {
  auto r = pool_.run([](Connection& c) { return runMigrations(c, {0, 0, 0}, {1, 0, 0}); });
  EXPECT_TRUE(r);
  EXPECT_TRUE(hasEmailColumn());
  // Again: the column exists, SQLite refuses, and the transaction is rolled back.
  EXPECT_THROW(pool_.run([](Connection& c) {
    // Created in the same transaction just before the step that fails, so its absence afterwards
    // proves that the whole transaction was undone.
    c.exec("CREATE TABLE marker(x)");
    return runMigrations(c, {0, 0, 0}, {1, 0, 0});
  }),
               DbError);
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM sqlite_master WHERE name='marker'"),
            SqlValue::ofInteger(0));
}

TEST_F(Runner, NoPathIsAValueAndTouchesNothing) {
  const std::vector<std::tuple<AppVersion, AppVersion, std::string>> cases = {
      {{1, 0, 0}, {2, 0, 0}, "No path of migrations from 1.0.0 to 2.0.0"},
      {{0, 0, 0}, {2, 0, 0}, "No path of migrations from 0.0.0 to 2.0.0"},
      {{65535, 65535, 65535}, {0, 0, 0}, "No path of migrations from 65535.65535.65535 to 0.0.0"},
  };
  for (const auto& [from, to, message] : cases) {
    // A missing path is returned and not thrown, so the transaction ends normally and the caller
    // must look at the result.
    auto r = pool_.run([&](Connection& c) { return runMigrations(c, from, to); });
    ASSERT_FALSE(r);
    EXPECT_EQ(failureOf(r), message);
  }
  // From 0.0.0 to 2.0.0 the embedded step to 1.0.0 would fit as a first move. The column is still
  // missing, so nothing runs until the whole path is known.
  EXPECT_FALSE(hasEmailColumn());
  // Equal versions succeed with an empty chain. That holds for 1.0.0 too, although the table has
  // no Email column here: the versions are taken as given and not compared with the schema.
  for (AppVersion same : {AppVersion{0, 0, 0}, AppVersion{1, 0, 0}}) {
    EXPECT_TRUE(pool_.run([&](Connection& c) { return runMigrations(c, same, same); }));
  }
  EXPECT_FALSE(hasEmailColumn());
}

TEST_F(Runner, FailingSecondStepUndoesTheFirst) {
  // The first step is valid and the second names a table that does not exist, so the failure comes
  // after a change has already been made.
  MigrationCollection chain{{
      {{0, 0, 0}, {1, 0, 0}, "CREATE TABLE step_one(x INTEGER);"},
      {{1, 0, 0}, {2, 0, 0}, "INSERT INTO no_such_table VALUES (1);"},
  }};
  EXPECT_THROW(pool_.run([&](Connection& c) {
    return runMigrations(c, {0, 0, 0}, {2, 0, 0}, chain);
  }),
               DbError);
  // SQLite undoes CREATE TABLE with the rest of a transaction, so the first step leaves no trace.
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM sqlite_master WHERE name='step_one'"),
            SqlValue::ofInteger(0));
}

TEST_F(Runner, StatementContentRules) {
  using namespace std::string_literals;
  // Each call gets a transaction of its own, so a refused statement does not affect the next one.
  auto run = [&](std::string sql) {
    MigrationFile m{{0, 0, 0}, {1, 0, 0}, std::move(sql)};
    pool_.run([&](Connection& c) { executeMigrationFile(c, m); });
  };
  EXPECT_NO_THROW(run("SELECT 1 UNION ALL SELECT 2.5"));  // numeric rows are read and dropped
  EXPECT_NO_THROW(run(""));
  // A result row may hold one numeric value. Text, a second column and NULL are each refused with
  // an exception.
  EXPECT_THROW(run("SELECT 'text'"), DbError);
  EXPECT_THROW(run("SELECT 1, 2"), DbError);
  EXPECT_THROW(run("SELECT NULL"), DbError);
  // Invalid UTF-8 or a NUL byte anywhere (SQLite would stop reading at it and never get past):
  // nothing runs, and the run ends instead of spinning.
  const std::pair<std::string, std::string> refused[] = {
      {"CREATE TABLE refused(x); -- \xff", "is not valid UTF-8"},
      {"CREATE TABLE refused(x);\0CREATE TABLE after(y);"s, "holds a NUL byte"},
      {"CREATE TABLE refused(x);\0"s, "holds a NUL byte"},
      {"\0"s, "holds a NUL byte"},
  };
  // The s suffix on the literals keeps the bytes after a NUL; a plain literal turned into a string
  // would end at the first one.
  for (const auto& [sql, reason] : refused) {
    try {
      run(sql);
      ADD_FAILURE() << "accepted: " << sql;
    } catch (const DbError& e) {
      // The message must name the migration as well as the reason.
      EXPECT_THAT(e.what(), ::testing::HasSubstr("migration 0.0.0::1.0.0 " + reason));
    }
    // The leading CREATE TABLE is valid on its own, so its absence shows that the content is
    // checked as a whole before the first statement runs.
    EXPECT_EQ(db_.scalar("SELECT count(*) FROM sqlite_master WHERE name='refused'"),
              SqlValue::ofInteger(0));
  }
}

TEST(DatabaseFileName, FindAndRename) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> prefix;   // nothing: no database found
    std::optional<std::string> renamed;  // the new name at 1.0.0
  };
  // The prefix is what stands before the first .sqlite3 and must end in a version. Renaming
  // replaces just that version: my-agent-0.2.0 becomes my-agent-1.0.0. Two matching files give no
  // result, because neither can be preferred.
  const std::vector<Case> cases = {
      {{"agent-0.0.0.sqlite3", "notes.txt"}, "agent-0.0.0", "agent-1.0.0.sqlite3"},
      {{"my-agent-0.2.0.sqlite3"}, "my-agent-0.2.0", "my-agent-1.0.0.sqlite3"},
      {{"0.0.0.sqlite3"}, "0.0.0", "1.0.0.sqlite3"},
      {{"agent-1.0.0.sqlite3"}, "agent-1.0.0", std::nullopt},  // already at the version
      // a name that carries the version at its end is left alone whatever its prefix reads
      {{"a-0.0.0.sqlite3-1.0.0.sqlite3"}, "a-0.0.0", std::nullopt},
      {{"quobel_agent.sqlite3-0.0.0.sqlite3"}, std::nullopt, std::nullopt},
      {{"quobel_agent.sqlite3"}, std::nullopt, std::nullopt},
      {{"a-0.0.0.sqlite3", "b-0.0.0.sqlite3"}, std::nullopt, std::nullopt},
      {{"a-0.0.0.sqlite"}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    auto found = findDatabaseVersion(c.names);
    // Must stop the test on a mismatch, since the expected prefix is read without a check below.
    ASSERT_EQ(found.has_value(), c.prefix.has_value());
    if (found) {
      EXPECT_EQ(found->prefix, *c.prefix);
      // An empty optional means that the file keeps its name.
      EXPECT_EQ(migratedDatabaseName(*found, {1, 0, 0}), c.renamed);
    }
  }
  auto found = findDatabaseVersion({"agent-0.2.0.sqlite3"});
  EXPECT_EQ(found->version, (AppVersion{0, 2, 0}));
}

}  // namespace
}  // namespace agent::db
