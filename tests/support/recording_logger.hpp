#pragma once
// The logger of the tests and fuzz targets: keeps every line it is given, in order, and lets the
// test read them back. Safe to use from several threads.
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "sys/logger.hpp"

namespace agent::testing {

class RecordingLogger final : public Logger {
 public:
  struct Line {
    LogLevel level;
    std::string source;
    std::string message;
  };

  void log(const LogLevel& level, std::string_view source, std::string_view message,
           const std::source_location*) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, std::string(source), std::string(message)});
  }
  void writeLine(std::string_view text) override {
    std::lock_guard lock(mutex_);
    raw_ += text;
  }

  // The log lines, in order.
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The messages of the log lines, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      out.push_back(l.message);
    }
    return out;
  }
  // The messages of the log lines of one level, in order.
  std::vector<std::string> messages(LogLevelKind level) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.level.kind == level) {
        out.push_back(l.message);
      }
    }
    return out;
  }
  // Every log line as "source: message\n", for a failure message.
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) {
      out += l.source + ": " + l.message + "\n";
    }
    return out;
  }
  // What went through the raw line writer, as one text.
  std::string raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
  }
  // Forgets everything so far (a fuzz target between inputs).
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
    raw_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  std::string raw_;
};

}  // namespace agent::testing
