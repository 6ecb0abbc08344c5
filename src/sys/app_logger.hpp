#pragma once
// The application logger: time-stamped lines to a file descriptor (standard output), each text
// whole, with the level filter of the settings' should-log-all.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "sys/logger.hpp"

namespace agent::sys {

// Info, Warn and Error always pass; Debug and named levels only when `shouldLogAll`.
bool logFilter(bool shouldLogAll, const LogLevel& level);

// "Debug", "Info", "Warn", "Error" or the named level's text.
std::string levelName(const LogLevel& level);

// The time stamp form of log lines and of the access log: "%d/%b/%Y:%T %z" in local time.
std::string formatLogTime(std::time_t t);

// One log line: time stamp, " [", level, "#source" when there is one, "] ", the message,
// " @(location)" when known, and a line feed.
std::string formatLogLine(std::string_view timeStamp, const LogLevel& level,
                          std::string_view source, std::string_view message,
                          const std::source_location* location);

// A clock that formats the current second's time stamp once and reuses it within that second.
class CachedLogClock {
 public:
  std::string now();

 private:
  std::mutex mutex_;
  std::time_t second_ = -1;
  std::string text_;
};

// A reader-writer lock that lets no new reader in while a writer waits, so that a steady stream
// of readers cannot starve a writer.
class WriterFirstLock {
 public:
  WriterFirstLock();
  ~WriterFirstLock();
  WriterFirstLock(const WriterFirstLock&) = delete;
  WriterFirstLock& operator=(const WriterFirstLock&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

// Every text it is given goes out whole, in its place among the others: no other text lands inside
// it, whatever the descriptor is (pipe, file, terminal, socket).
//
// A text up to kWholeWrite bytes goes out in one write() under the shared side of the lock, so the
// I/O threads that log every answer never wait for one another; the kernel keeps such a write
// whole against other writes when the descriptor is a pipe (PIPE_BUF), a regular file, a character
// device (terminal) or a local socket, which the constructor finds out once. A longer text, any
// text to another kind of descriptor, and the rest of a write that came back short are written
// under the exclusive side, so nothing else is written while they are.
class AppLogger final : public Logger {
 public:
  // The most bytes that one write() to a pipe keeps whole (PIPE_BUF).
  static constexpr std::size_t kWholeWrite = 4096;

  explicit AppLogger(bool shouldLogAll, int fd = 1);

  void log(const LogLevel& level, std::string_view source, std::string_view message,
           const std::source_location* location) override;
  // Writes an already formatted line (or block of lines) whole, unfiltered.
  void writeLine(std::string_view text) override;
  // The level filter, once the settings are read (the logger exists before them, for the lines
  // of settings loading).
  void setShouldLogAll(bool shouldLogAll) { shouldLogAll_.store(shouldLogAll); }

  // Whether a write of up to kWholeWrite bytes to `fd` stays whole against other writes to it.
  static bool shortWritesStayWhole(int fd);

 private:
  void writeOut(std::string_view text);
  // One write() of `text`, retried while it is interrupted or would block; the bytes it wrote,
  // 0 when the descriptor fails.
  std::size_t writeOnce(std::string_view text);

  std::atomic<bool> shouldLogAll_;
  int fd_;
  bool shortWritesWhole_;
  CachedLogClock clock_;
  WriterFirstLock lock_;
};

}  // namespace agent::sys
