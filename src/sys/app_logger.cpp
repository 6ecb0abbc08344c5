#include "sys/app_logger.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

namespace agent::sys {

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

WriterFirstLock::WriterFirstLock() {
  pthread_rwlockattr_t attr;
  ::pthread_rwlockattr_init(&attr);
  ::pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  ::pthread_rwlock_init(&lock_, &attr);
  ::pthread_rwlockattr_destroy(&attr);
}
WriterFirstLock::~WriterFirstLock() { ::pthread_rwlock_destroy(&lock_); }
void WriterFirstLock::lock() { ::pthread_rwlock_wrlock(&lock_); }
void WriterFirstLock::unlock() { ::pthread_rwlock_unlock(&lock_); }
void WriterFirstLock::lock_shared() { ::pthread_rwlock_rdlock(&lock_); }
void WriterFirstLock::unlock_shared() { ::pthread_rwlock_unlock(&lock_); }

static_assert(AppLogger::kWholeWrite <= PIPE_BUF);

bool AppLogger::shortWritesStayWhole(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return false;
  }
  // Pipes keep a write of up to PIPE_BUF bytes whole. A write to a regular file holds the inode
  // (and, for a shared offset, the position) lock throughout; one to a terminal the terminal's
  // write lock.
  if (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) || S_ISCHR(st.st_mode)) {
    return true;
  }
  if (S_ISSOCK(st.st_mode)) {
    // A local socket (the journal's standard output stream) queues a write of this size as one
    // buffer; a network socket may send it in pieces between other writes.
    int domain = 0;
    socklen_t len = sizeof domain;
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
  }
  return false;
}

AppLogger::AppLogger(bool shouldLogAll, int fd)
    : shouldLogAll_(shouldLogAll), fd_(fd), shortWritesWhole_(shortWritesStayWhole(fd)) {}

void AppLogger::log(const LogLevel& level, std::string_view source, std::string_view message,
                    const std::source_location* location) {
  if (!logFilter(shouldLogAll_.load(std::memory_order_relaxed), level)) {
    return;
  }
  writeOut(formatLogLine(clock_.now(), level, source, message, location));
}

void AppLogger::writeLine(std::string_view text) { writeOut(text); }

// Every text goes out at once, before the call returns: a service that stops or crashes loses no
// line it already accepted.
void AppLogger::writeOut(std::string_view text) {
  if (shortWritesWhole_ && text.size() <= kWholeWrite) {
    std::shared_lock lock(lock_);
    std::size_t n = writeOnce(text);
    if (n == text.size() || n == 0) {
      return;  // whole, or the descriptor failed (nowhere left to report that)
    }
    // A write that came back short (a full disk, a signal): the rest goes under the exclusive
    // side, after the shared writes now in progress.
    text.remove_prefix(n);
  }
  std::lock_guard lock(lock_);
  while (!text.empty()) {
    std::size_t n = writeOnce(text);
    if (n == 0) {
      return;
    }
    text.remove_prefix(n);
  }
}

std::size_t AppLogger::writeOnce(std::string_view text) {
  for (;;) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n > 0) {
      return static_cast<std::size_t>(n);
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      // Standard output left non-blocking by whoever started the agent: wait as a blocking write
      // would.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return 0;  // nowhere left to report a failing log stream
  }
}

}  // namespace agent::sys
