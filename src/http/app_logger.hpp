#pragma once
// The application logger: time-stamped lines to a file descriptor (standard output), each line in
// one write of its own, with the level filter of the settings' should-log-all.
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "sys/logger.hpp"

namespace agent::http {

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

class AppLogger final : public Logger {
 public:
  // A text up to this size leaves in one write that no other thread's write splits (a pipe's
  // PIPE_BUF; regular files and stream sockets keep such a write whole too).
  static constexpr std::size_t kWholeWrite = 4096;

  explicit AppLogger(bool shouldLogAll, int fd = 1);

  void log(const LogLevel& level, std::string_view source, std::string_view message,
           const std::source_location* location) override;
  // Writes an already formatted line (or block of lines) whole, unfiltered.
  void writeLine(std::string_view text) override;
  // The level filter, once the settings are read (the logger exists before them, for the lines
  // of settings loading).
  void setShouldLogAll(bool shouldLogAll) { shouldLogAll_.store(shouldLogAll); }

 private:
  void writeOut(std::string_view text);
  void writeAllLocked(std::string_view text);

  std::atomic<bool> shouldLogAll_;
  int fd_;
  CachedLogClock clock_;
  std::mutex mutex_;  // held by the writes that a longer text or a short write takes
};

}  // namespace agent::http
