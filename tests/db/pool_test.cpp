/*
 * Tests the connection pool and its statements on a real SQLite file in a temporary folder. An
 * action passed to run gets a connection inside a transaction, which is committed when the action
 * returns and rolled back when it throws. Separate connections outside the pool check what really
 * reached the file. The threaded tests use promises to hold an action on its connection while
 * another one arrives. The last tests cover value kinds and the statements a connection keeps for
 * reuse.
 */
#include "db/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "db/db_fixture.hpp"
#include "support/eventually.hpp"

namespace agent::db {
namespace {

using testing::TempDb;

// A type of its own, so catching it proves that the action's exception reaches the caller with its
// type unchanged.
struct Boom : std::runtime_error {
  Boom() : std::runtime_error("boom") {}
};

TEST(Pool, CommitsOnReturnAndKeepsTheConnection) {
  TempDb db;
  Pool pool(db.file(), 2);
  int n = pool.run([](Connection& c) {
    c.exec("CREATE TABLE t(x INTEGER)");
    c.exec("INSERT INTO t VALUES (1),(2)");
    return c.changes();
  });
  EXPECT_EQ(n, 2);
  EXPECT_EQ(pool.openConnections(), 1);
  // Counted over a separate connection, which sees only committed rows.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM t"), SqlValue::ofInteger(2));
  // The kept connection is used again, not a second one.
  pool.run([](Connection& c) { c.exec("INSERT INTO t VALUES (3)"); });
  EXPECT_EQ(pool.openConnections(), 1);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM t"), SqlValue::ofInteger(3));
}

TEST(Pool, RollsBackClosesAndRethrowsWhenTheActionThrows) {
  TempDb db;
  Pool pool(db.file(), 1);
  // Created in an action of its own, so the table is committed and the rollback below cannot
  // remove it.
  pool.run([](Connection& c) { c.exec("CREATE TABLE t(x INTEGER)"); });
  EXPECT_THROW(pool.run([](Connection& c) {
    c.exec("INSERT INTO t VALUES (1)");
    throw Boom();
  }),
               Boom);
  // The connection of a failed action is closed, not kept, so the next run has to open a new one.
  EXPECT_EQ(pool.openConnections(), 0);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM t"), SqlValue::ofInteger(0));
  // A failing statement is the same case: its DbError reaches the caller after the rollback.
  EXPECT_THROW(pool.run([](Connection& c) {
    // This insert succeeds, so the count of zero below shows that the whole action is undone and
    // not just the failing statement.
    c.exec("INSERT INTO t VALUES (2)");
    c.exec("INSERT INTO missing VALUES (1)");
  }),
               DbError);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM t"), SqlValue::ofInteger(0));
  // The pool still serves after the failures.
  EXPECT_EQ(pool.run([](Connection& c) { return c.prepare("SELECT 7").step(); }), true);
}

TEST(Pool, SizeBelowOneIsRefused) {
  TempDb db;
  for (int size : {0, -1}) {
    EXPECT_THROW(Pool(db.file(), size), std::invalid_argument);
  }
}

TEST(Pool, BusyTimeoutIsSet) {
  TempDb db;
  Pool pool(db.file(), 1, std::chrono::milliseconds(1234));
  auto v = pool.run([](Connection& c) {
    auto st = c.prepare("PRAGMA busy_timeout");
    st.step();
    return st.column(0);
  });
  EXPECT_EQ(v, SqlValue::ofInteger(1234));
}

TEST(Pool, SecondActionWaitsForTheOnlyConnection) {
  TempDb db;
  Pool pool(db.file(), 1);
  std::promise<void> firstInside;
  std::promise<void> releaseFirst;
  std::atomic<bool> secondRan{false};
  std::thread first([&] {
    pool.run([&](Connection&) {
      firstInside.set_value();
      releaseFirst.get_future().wait();
    });
  });
  // The second thread starts only once the first holds the connection; otherwise it could get
  // there first and never wait.
  firstInside.get_future().wait();
  std::thread second([&] { pool.run([&](Connection&) { secondRan = true; }); });
  // Once the pool counts a waiter, a false secondRan means the action is blocked and not merely
  // that its thread has not started.
  ASSERT_TRUE(agent::testing::eventually([&] { return pool.waitingForTest() == 1; }));
  EXPECT_FALSE(secondRan);
  releaseFirst.set_value();
  first.join();
  second.join();
  EXPECT_TRUE(secondRan);
  EXPECT_EQ(pool.openConnections(), 1);
}

TEST(Pool, ConcurrentActionsUseDifferentConnections) {
  TempDb db;
  Pool pool(db.file(), 2);
  std::promise<void> bothInside;
  std::atomic<int> inside{0};
  auto action = [&](Connection& c) {
    // The atomic increment gives 2 to exactly one of the two actions, so the promise is set once;
    // a second set_value would throw.
    if (++inside == 2) {
      bothInside.set_value();
    }
    return c.handle();
  };
  // Shared because both actions wait on it, while get_future may be called only once.
  auto both = bothInside.get_future().share();
  auto waiting = [&](Connection& c) {
    auto h = action(c);
    // Each action keeps its connection until the other is inside too, so the two handles are in
    // use at the same time and must differ.
    both.wait();
    return h;
  };
  auto a = std::async(std::launch::async, [&] { return pool.run(waiting); });
  auto b = std::async(std::launch::async, [&] { return pool.run(waiting); });
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(pool.openConnections(), 2);
}

TEST(Statement, ValuesRoundTripByKind) {
  TempDb db;
  Connection c = db.open();
  // A column without a declared type has no affinity that converts values, so each one keeps the
  // kind it was stored with.
  c.exec("CREATE TABLE v(a)");
  // The first blob is given its length because it starts with a zero byte, where a plain C string
  // would end. The empty blob must come back as a blob and not as null.
  const std::vector<SqlValue> values = {SqlValue::null(),
                                        SqlValue::ofInteger(-5),
                                        SqlValue::ofReal(1.5),
                                        SqlValue::ofText("h\xc3\xa9"),
                                        SqlValue::ofBlob(std::string("\0\x01", 2)),
                                        SqlValue::ofBlob("")};
  for (const auto& v : values) {
    c.prepare("INSERT INTO v VALUES (?)").bind(1, v).run();
  }
  auto st = c.prepare("SELECT a FROM v ORDER BY rowid");
  std::vector<SqlValue> back;
  while (st.step()) {
    back.push_back(st.column(0));
  }
  EXPECT_EQ(back, values);
  // The text's last two bytes are the UTF-8 form of code point 233, shown as the decimal escape
  // \233.
  EXPECT_EQ(showSqlValues(values),
            "[Null,Integer -5,Real 1.5,Text \"h\\233\",Blob 0x0001,Blob 0x]");
}

// A kept statement comes back as a fresh one would: from its first row, with no value bound, its
// read lock given up (a writer on another connection is not kept waiting), and compiled again
// after the schema changed.
TEST(Statement, CachedStatementComesBackResetAndUnbound) {
  TempDb db;
  Pool pool(db.file(), 1);
  pool.run(
      [](Connection& c) { c.exec("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1),(2)"); });
  const std::string sql = "SELECT x, ? FROM t ORDER BY x";
  // With leaveRunning the statement goes back after its first row without being finished;
  // otherwise run ends it. The row is copied out before that.
  auto firstRow = [&](bool bindFirst, bool leaveRunning) {
    return pool.run([&](Connection& c) {
      auto st = c.prepareCached(sql);
      if (bindFirst) {
        st.bindInteger(1, 42);
      }
      std::vector<SqlValue> row;
      if (st.step()) {
        row = st.row();
      }
      if (!leaveRunning) {
        st.run();
      }
      return row;
    });
  };
  EXPECT_EQ(firstRow(true, true), (std::vector{SqlValue::ofInteger(1), SqlValue::ofInteger(42)}));
  // The statement was left on its first row, with a value bound.
  Connection writer(db.file(), std::chrono::milliseconds(0));
  // With a timeout of 0 this insert would fail at once if the kept statement still held its read
  // lock.
  writer.exec("INSERT INTO t VALUES (0)");
  // The new row 0 sorts first, so a statement that carried on from its old position would not
  // return it. The unbound parameter reads as null, where a leftover binding would give 42.
  EXPECT_EQ(firstRow(false, false), (std::vector{SqlValue::ofInteger(0), SqlValue::null()}));
  auto columns = [&] {
    return pool.run([](Connection& c) {
      auto st = c.prepareCached("SELECT * FROM t");
      // Stepped before the columns are counted, because SQLite notices a changed schema when a
      // statement is stepped.
      st.step();
      return st.columnCount();
    });
  };
  EXPECT_EQ(columns(), 1);
  writer.exec("ALTER TABLE t ADD COLUMN y");
  EXPECT_EQ(columns(), 2);
}

// Two live statements of one text, more texts than the cache keeps, and a connection dropped after
// a failure with its kept statements: each works on its own.
TEST(Statement, CachedStatementsOfOneTextAndManyTexts) {
  TempDb db;
  Pool pool(db.file(), 1);
  auto pairs = pool.run([](Connection& c) {
    c.exec("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1),(2)");
    int n = 0;
    auto outer = c.prepareCached("SELECT x FROM t");
    while (outer.step()) {
      // The outer statement is still in use, so this one must be separate; sharing it would
      // disturb the outer loop. Two outer rows times two inner rows give the 4 pairs.
      auto inner = c.prepareCached("SELECT x FROM t");
      while (inner.step()) {
        ++n;
      }
    }
    return n;
  });
  EXPECT_EQ(pairs, 4);
  // The second round asks again for texts that no longer all fit in the cache. Each text selects
  // its own number, so a mixed-up statement would show as a wrong value.
  for (int round = 0; round < 2; ++round) {
    pool.run([](Connection& c) {
      for (std::size_t i = 0; i < kMaxCachedStatements + 4; ++i) {
        auto st = c.prepareCached("SELECT " + std::to_string(i));
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.column(0), SqlValue::ofInteger(static_cast<std::int64_t>(i)));
      }
    });
  }
  EXPECT_THROW(pool.run([](Connection& c) {
    // Leaves a kept statement on the connection before the next line fails and the pool drops
    // both. The run after it needs a new connection and still finds the two committed rows.
    c.prepareCached("SELECT x FROM t").run();
    c.execCached("INSERT INTO missing VALUES (1)");
  }),
               DbError);
  EXPECT_EQ(pool.openConnections(), 0);
  EXPECT_EQ(pool.run([](Connection& c) {
    auto st = c.prepareCached("SELECT count(*) FROM t");
    st.step();
    return st.column(0);
  }),
            SqlValue::ofInteger(2));
}

}  // namespace
}  // namespace agent::db
