#pragma once
// The logger interface every part of the agent writes through, and the agent's only way to
// standard output. The application logger (standard output, queued for a writer thread, with the
// time-stamped line form) implements it; tests use a recording one.
#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

namespace agent {

enum class LogLevelKind { Debug, Info, Warn, Error, Other };

struct LogLevel {
  LogLevelKind kind = LogLevelKind::Info;
  std::string name;  // the text of a named (Other) level
};

class Logger {
 public:
  virtual ~Logger() = default;
  // One whole line per call. `source` may be empty; `location` is null when the message carries
  // no code location.
  virtual void log(const LogLevel& level, std::string_view source, std::string_view message,
                   const std::source_location* location) = 0;
  // Already formatted text (whole lines, each with its line feed) written as it is, unfiltered,
  // in its place among the other lines and at once: the access log, the progress lines of the
  // start-up and of the self-update, and the bearer check's line.
  virtual void writeLine(std::string_view text) = 0;
  // For a logger that writes its texts later: waits until the texts given before the call are
  // written, or `deadline`, and says whether they were.
  virtual bool flush(std::chrono::steady_clock::time_point /*deadline*/) { return true; }
  // Before the process ends: what is given so far is written out by `deadline`, and the logger
  // writes nothing after.
  virtual void stop(std::chrono::steady_clock::time_point /*deadline*/) {}
};

inline void logInfo(Logger& logger, std::string_view message,
                    std::source_location loc = std::source_location::current()) {
  logger.log(LogLevel{LogLevelKind::Info, {}}, {}, message, &loc);
}
inline void logWarn(Logger& logger, std::string_view message,
                    std::source_location loc = std::source_location::current()) {
  logger.log(LogLevel{LogLevelKind::Warn, {}}, {}, message, &loc);
}
inline void logError(Logger& logger, std::string_view message,
                     std::source_location loc = std::source_location::current()) {
  logger.log(LogLevel{LogLevelKind::Error, {}}, {}, message, &loc);
}
inline void logDebug(Logger& logger, std::string_view message,
                     std::source_location loc = std::source_location::current()) {
  logger.log(LogLevel{LogLevelKind::Debug, {}}, {}, message, &loc);
}

}  // namespace agent
