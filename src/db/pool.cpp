#include "db/pool.hpp"

#include <sqlite3.h>

#include <limits>
#include <utility>

namespace agent::db {
namespace {

// Takes text and code from the connection's last error, so no other call on it may come in
// between. The rc argument counts only when db is null, which is why the bind methods can pass a
// plain SQLITE_ERROR.
[[noreturn]] void throwSqlite(sqlite3* db, int rc, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw DbError(message, db ? sqlite3_extended_errcode(db) : rc);
}

// SQLite takes lengths as int and reads a negative one as "up to the first NUL", so a larger size
// must not reach the cast.
int checkedSize(std::string_view data) {
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw DbError("value too large to bind");
  }
  return static_cast<int>(data.size());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db), stmt_(nullptr) {
  // With no tail pointer asked for, only the first statement of the text is compiled and the rest
  // is ignored; exec runs them all.
  int rc = sqlite3_prepare_v2(db, sql.data(), checkedSize(sql), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    // A failed prepare leaves the pointer null and finalising null does nothing, so the error read
    // next is still the one from prepare.
    sqlite3_finalize(stmt_);
    throwSqlite(db, rc, "prepare");
  }
  // Blank or comment-only text compiles without error but yields no statement.
  if (stmt_ == nullptr) {
    throw DbError("prepare: no statement in SQL text");
  }
}

Statement::Statement(Connection& home, sqlite3_stmt* stmt)
    : db_(home.handle()), stmt_(stmt), home_(&home) {}

Statement::~Statement() { release(); }

// A cached statement returns to its connection and others are finalised. After a move the pointer
// is null, which makes this a harmless no-op, so no statement is released twice.
void Statement::release() noexcept {
  if (home_ != nullptr && stmt_ != nullptr) {
    home_->giveBack(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), home_(other.home_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = other.home_;
  }
  return *this;
}

// Parameter indexes start at 1, while those of column() start at 0.
Statement& Statement::bind(int index, const SqlValue& value) {
  switch (value.kind) {
    case SqlKind::Null:
      return bindNull(index);
    case SqlKind::Integer:
      return bindInteger(index, value.integer);
    case SqlKind::Real:
      if (sqlite3_bind_double(stmt_, index, value.real) != SQLITE_OK) {
        throwSqlite(db_, SQLITE_ERROR, "bind");
      }
      return *this;
    case SqlKind::Text:
      return bindText(index, value.bytes);
    case SqlKind::Blob:
      return bindBlob(index, value.bytes);
  }
  return *this;
}

Statement& Statement::bindInteger(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
    throwSqlite(db_, SQLITE_ERROR, "bind");
  }
  return *this;
}

Statement& Statement::bindText(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away right after
  // the call.
  if (sqlite3_bind_text(stmt_, index, text.data(), checkedSize(text), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    throwSqlite(db_, SQLITE_ERROR, "bind");
  }
  return *this;
}

Statement& Statement::bindBlob(int index, std::string_view bytes) {
  // A zero-length blob still binds as a blob, not as NULL.
  static const char kEmpty = 0;
  // An empty view may carry a null pointer, which SQLite would bind as NULL.
  const char* data = bytes.empty() ? &kEmpty : bytes.data();
  if (sqlite3_bind_blob(stmt_, index, data, checkedSize(bytes), SQLITE_TRANSIENT) != SQLITE_OK) {
    throwSqlite(db_, SQLITE_ERROR, "bind");
  }
  return *this;
}

Statement& Statement::bindNull(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) {
    throwSqlite(db_, SQLITE_ERROR, "bind");
  }
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  throwSqlite(db_, rc, "step");
}

void Statement::run() {
  while (step()) {
  }
}

// The result of sqlite3_reset only repeats an error that step() has already thrown. Bindings
// survive a reset and need their own call.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }

SqlValue Statement::column(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return SqlValue::ofInteger(sqlite3_column_int64(stmt_, index));
    case SQLITE_FLOAT:
      return SqlValue::ofReal(sqlite3_column_double(stmt_, index));
    case SQLITE_TEXT: {
      // The text is fetched before its length, since fetching may convert the value, and it is
      // copied because SQLite's pointer lasts only until the next step.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
      int n = sqlite3_column_bytes(stmt_, index);
      return SqlValue::ofText(std::string(p ? p : "", static_cast<std::size_t>(n)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
      int n = sqlite3_column_bytes(stmt_, index);
      // SQLite returns a null pointer for a zero-length blob; the result is still a blob, not
      // NULL.
      return SqlValue::ofBlob(p ? std::string(p, static_cast<std::size_t>(n)) : std::string());
    }
    default:
      return SqlValue::null();
  }
}

std::vector<SqlValue> Statement::row() const {
  std::vector<SqlValue> out;
  int n = columnCount();
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    out.push_back(column(i));
  }
  return out;
}

std::string Statement::sql() const {
  const char* s = sqlite3_sql(stmt_);
  return s ? s : "";
}

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(const std::string& file, std::chrono::milliseconds busyTimeout) {
  int rc =
      sqlite3_open_v2(file.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = "open " + file + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    // A failed open can still leave a handle that needs closing, and the destructor does not run
    // when a constructor throws. The message is taken first, as it is read from that handle.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DbError(message, rc);
  }
  sqlite3_extended_result_codes(db_, 1);
  auto ms = busyTimeout.count();
  // SQLite takes the timeout as int, so 3000000000 ms is cut to 2147483647.
  sqlite3_busy_timeout(db_, ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                 : static_cast<int>(ms));
}

Connection::~Connection() {
  // Slots whose statement is out hold null, which finalize ignores.
  for (auto& entry : cache_) {
    sqlite3_finalize(entry.stmt);
  }
  sqlite3_close_v2(db_);
}

void Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a view does not promise.
  std::string text(sql);
  char* error = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw DbError("exec: " + message, sqlite3_extended_errcode(db_));
  }
}

Statement Connection::prepare(std::string_view sql) { return Statement(db_, sql); }

// Looks for the exact text. The slot keeps its text while the statement is out, so asking again
// meanwhile compiles a second copy instead of sharing one that is in use.
Statement Connection::prepareCached(std::string_view sql) {
  for (auto& entry : cache_) {
    if (entry.stmt != nullptr && entry.sql == sql) {
      return Statement(*this, std::exchange(entry.stmt, nullptr));
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), checkedSize(sql), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throwSqlite(db_, rc, "prepare");
  }
  if (stmt == nullptr) {
    throw DbError("prepare: no statement in SQL text");
  }
  return Statement(*this, stmt);
}

void Connection::execCached(std::string_view sql) {
  Statement st = prepareCached(sql);
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) {
    rc = sqlite3_step(st.stmt_);
  }
  if (rc != SQLITE_DONE) {
    throw DbError(std::string("exec: ") + sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
  }
}

// Resetting ends the statement's hold on the database, and clearing the bindings keeps old values
// from the next user. The text read from the statement belongs to it and must not be used after
// finalize.
void Connection::giveBack(sqlite3_stmt* stmt) noexcept {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  const char* text = sqlite3_sql(stmt);
  std::string_view sql = text != nullptr ? text : "";
  // One entry a text: a second compiled copy (made while the first was out) is not kept.
  for (auto& entry : cache_) {
    if (entry.sql == sql) {
      if (entry.stmt == nullptr) {
        entry.stmt = stmt;
      } else {
        sqlite3_finalize(stmt);
      }
      return;
    }
  }
  // Nothing is evicted: once the cache is full, a new text is compiled again at each use.
  if (cache_.size() < kMaxCachedStatements) {
    try {
      cache_.push_back(Cached{std::string(sql), stmt});
      return;
    } catch (...) {
      // No room for the entry: the statement is simply not kept.
    }
  }
  sqlite3_finalize(stmt);
}

std::int64_t Connection::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

int Connection::changes() const { return sqlite3_changes(db_); }

// ---------------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(Connection& connection) : connection_(connection) {
  // A plain BEGIN takes no lock until the first read or write. If it throws, the destructor does
  // not run and no ROLLBACK is tried.
  connection_.execCached("BEGIN");
}

Transaction::~Transaction() {
  if (!done_) {
    try {
      connection_.execCached("ROLLBACK");
    } catch (const DbError&) {
      // The failure that ended the transaction may have rolled it back already; the connection
      // is closed after a failed action in any case.
    }
  }
}

void Transaction::commit() {
  connection_.execCached("COMMIT");
  // Set only after COMMIT succeeded, so a failed commit still ends in the destructor's ROLLBACK.
  done_ = true;
}

// ---------------------------------------------------------------------------------------------
// Pool

Pool::Pool(std::string file, int size, std::chrono::milliseconds busyTimeout)
    : file_(std::move(file)), size_(size), busyTimeout_(busyTimeout) {
  // With no place at all, acquire() would wait for ever.
  if (size < 1) {
    throw std::invalid_argument("database pool size must be at least 1, got " +
                                std::to_string(size));
  }
}

int Pool::openConnections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

int Pool::waitingForTest() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::unique_ptr<Connection> Pool::acquire() {
  std::unique_lock lock(mutex_);
  ++waiting_;
  available_.wait(lock, [&] { return !idle_.empty() || open_ < size_; });
  --waiting_;
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }
  ++open_;
  lock.unlock();
  try {
    return std::make_unique<Connection>(file_, busyTimeout_);
  } catch (...) {
    lock.lock();
    --open_;
    available_.notify_one();
    throw;
  }
}

// Expects a connection obtained from acquire(), since dropping one lowers the count that acquire()
// raised. A null connection also frees its place.
void Pool::release(std::unique_ptr<Connection> connection, bool keep) noexcept {
  std::unique_lock lock(mutex_);
  if (keep && connection) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;
    lock.unlock();
    connection.reset();  // closes it outside the lock
    lock.lock();
  }
  available_.notify_one();
}

}  // namespace agent::db
