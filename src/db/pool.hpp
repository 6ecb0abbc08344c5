#pragma once
// SQLite through its C API: RAII connections and statements, and the connection pool on which
// every database action runs in a transaction of its own.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/sql_value.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace agent::db {

// A failure reported by SQLite, or a row that does not decode.
class DbError : public std::runtime_error {
 public:
  explicit DbError(const std::string& message, int code = 0)
      : std::runtime_error(message), code_(code) {}
  // The SQLite result code (extended), 0 when the failure is not SQLite's.
  int code() const { return code_; }

 private:
  int code_;
};

class Connection;

// The most SQL texts one connection keeps compiled (see Connection::prepareCached).
inline constexpr std::size_t kMaxCachedStatements = 16;

// A prepared statement; finalized on destruction, or, when it came from its connection's cache
// (Connection::prepareCached), reset and given back to it. Bind indexes count from 1, columns
// from 0.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  // A statement of `home`'s cache, which takes it back on destruction; `home` outlives it.
  Statement(Connection& home, sqlite3_stmt* stmt);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, const SqlValue& value);
  Statement& bindInteger(int index, std::int64_t value);
  Statement& bindText(int index, std::string_view text);
  Statement& bindBlob(int index, std::string_view bytes);
  Statement& bindNull(int index);

  // Runs to the next row: true when a row is ready, false when the statement is done.
  bool step();
  // Steps until done, ignoring rows.
  void run();
  void reset();

  int columnCount() const;
  SqlValue column(int index) const;
  std::vector<SqlValue> row() const;
  // The SQL text the statement was prepared from (the first statement of it).
  std::string sql() const;

 private:
  friend class Connection;
  // Finalizes the statement or gives it back to its cache.
  void release() noexcept;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  Connection* home_ = nullptr;
};

class Connection {
 public:
  // Opens (and creates when missing) the database file, with the busy time-out set.
  Connection(const std::string& file, std::chrono::milliseconds busyTimeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs SQL text that may hold several statements and takes no parameters.
  void exec(std::string_view sql);
  // Prepares the first statement of `sql`.
  Statement prepare(std::string_view sql);
  // The same, for SQL text the agent runs over and over: the compiled statement is kept on this
  // connection (up to kMaxCachedStatements texts) and handed out again, reset and unbound, by the
  // next call with the same text. Two live statements of one text are two compiled statements.
  Statement prepareCached(std::string_view sql);
  // Runs one statement of SQL text without parameters through the cache; fails as exec() does.
  void execCached(std::string_view sql);

  std::int64_t lastInsertRowId() const;
  int changes() const;
  sqlite3* handle() const { return db_; }

 private:
  friend class Statement;
  // Takes back a statement of the cache once its user is done with it.
  void giveBack(sqlite3_stmt* stmt) noexcept;

  sqlite3* db_ = nullptr;
  struct Cached {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;  // null while handed out
  };
  std::vector<Cached> cache_;
};

// BEGIN on construction; ROLLBACK on destruction unless commit() succeeded.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& connection_;
  bool done_ = false;
};

inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

// At most `size` open connections to one database file, opened when first needed. run() takes a
// connection (waiting while all are in use), runs the action in one transaction, commits when it
// returns and gives the connection back; when the action (or the commit) throws, it rolls back,
// closes that connection instead of keeping it, and rethrows the same exception.
class Pool {
 public:
  // A size below 1 could never hand out a connection: refused with std::invalid_argument.
  Pool(std::string file, int size, std::chrono::milliseconds busyTimeout = kDefaultBusyTimeout);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  template <class F>
  auto run(F&& action) -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    Lease lease(*this);
    try {
      Transaction tx(*lease.connection);
      if constexpr (std::is_void_v<R>) {
        action(*lease.connection);
        tx.commit();
        lease.keep = true;
      } else {
        R result = action(*lease.connection);
        tx.commit();
        lease.keep = true;
        return result;
      }
    } catch (...) {
      lease.keep = false;
      throw;
    }
  }

  const std::string& file() const { return file_; }
  int size() const { return size_; }
  // Connections open at the moment (idle or in use).
  int openConnections() const;
  // Callers waiting for a connection now; lets a test know that a call is blocked.
  int waitingForTest() const;

 private:
  struct Lease {
    explicit Lease(Pool& p) : pool(p), connection(p.acquire()) {}
    ~Lease() { pool.release(std::move(connection), keep); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Pool& pool;
    std::unique_ptr<Connection> connection;
    bool keep = false;
  };

  std::unique_ptr<Connection> acquire();
  void release(std::unique_ptr<Connection> connection, bool keep) noexcept;

  std::string file_;
  int size_;
  std::chrono::milliseconds busyTimeout_;
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  int waiting_ = 0;
};

}  // namespace agent::db
