#include "http/app_logger.hpp"

#include <unistd.h>

#include <cerrno>

namespace agent::http {

bool logFilter(bool shouldLogAll, const LogLevel& level) {
  if (shouldLogAll) {
    return true;
  }
  switch (level.kind) {
    case LogLevelKind::Info:
    case LogLevelKind::Warn:
    case LogLevelKind::Error:
      return true;
    case LogLevelKind::Debug:
    case LogLevelKind::Other:
      return false;
  }
  return false;
}

std::string levelName(const LogLevel& level) {
  switch (level.kind) {
    case LogLevelKind::Debug:
      return "Debug";
    case LogLevelKind::Info:
      return "Info";
    case LogLevelKind::Warn:
      return "Warn";
    case LogLevelKind::Error:
      return "Error";
    case LogLevelKind::Other:
      return level.name;
  }
  return level.name;
}

std::string formatLogTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  auto n = std::strftime(buf, sizeof buf, "%d/%b/%Y:%T %z", &tm);
  return std::string(buf, n);
}

std::string formatLogLine(std::string_view timeStamp, const LogLevel& level,
                          std::string_view source, std::string_view message,
                          const std::source_location* location) {
  std::string line;
  line.reserve(timeStamp.size() + message.size() + 64);
  line += timeStamp;
  line += " [";
  line += levelName(level);
  if (!source.empty()) {
    line += '#';
    line += source;
  }
  line += "] ";
  line += message;
  if (location != nullptr) {
    std::string_view file = location->file_name();
    // Name the file from the source root, not the build machine's absolute path.
    if (auto src = file.rfind("/src/"); src != std::string_view::npos) {
      file.remove_prefix(src + 1);
    }
    line += " @(agent:";
    line += file;
    line += ':';
    line += std::to_string(location->line());
    line += ':';
    line += std::to_string(location->column());
    line += ')';
  }
  line += '\n';
  return line;
}

std::string CachedLogClock::now() {
  std::time_t t = std::time(nullptr);
  std::lock_guard lock(mutex_);
  if (t != second_) {
    second_ = t;
    text_ = formatLogTime(t);
  }
  return text_;
}

AppLogger::AppLogger(bool shouldLogAll, int fd) : shouldLogAll_(shouldLogAll), fd_(fd) {}

void AppLogger::log(const LogLevel& level, std::string_view source, std::string_view message,
                    const std::source_location* location) {
  if (!logFilter(shouldLogAll_.load(std::memory_order_relaxed), level)) {
    return;
  }
  writeOut(formatLogLine(clock_.now(), level, source, message, location));
}

void AppLogger::writeLine(std::string_view text) { writeOut(text); }

// Every text goes out at once, before the call returns: a service that stops or crashes loses no
// line it already accepted. The common line takes one write and no lock, so the I/O threads that
// log every answer never queue behind each other's write here (the kernel keeps each such write
// whole); only a longer text, or the rest of a write that came back short, goes under the mutex.
void AppLogger::writeOut(std::string_view text) {
  if (text.size() <= kWholeWrite) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n == static_cast<ssize_t>(text.size())) {
      return;
    }
    if (n < 0 && errno != EINTR) {
      return;  // nowhere left to report a failing log stream
    }
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::lock_guard lock(mutex_);
  writeAllLocked(text);
}

void AppLogger::writeAllLocked(std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;  // nowhere left to report a failing log stream
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace agent::http
