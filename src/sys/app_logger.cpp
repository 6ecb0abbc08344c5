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

namespace {
// The room a drop count's line takes at most: checked before the line is made, so that a text
// dropped under a full buffer costs no formatting.
constexpr std::size_t kReportRoom = 256;
// How long the writer waits in one poll() before it looks whether the stop gave up on it.
constexpr int kWritablePollMs = 50;
}  // namespace

SpinningMutex::SpinningMutex() {
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  ::pthread_mutex_init(&mutex_, &attr);
  ::pthread_mutexattr_destroy(&attr);
}
SpinningMutex::~SpinningMutex() { ::pthread_mutex_destroy(&mutex_); }
void SpinningMutex::lock() { ::pthread_mutex_lock(&mutex_); }
void SpinningMutex::unlock() { ::pthread_mutex_unlock(&mutex_); }

LogBuffer::LogBuffer(std::size_t bound, std::function<std::string(std::uint64_t)> report)
    : bound_(bound), report_(std::move(report)) {}

bool LogBuffer::fits(std::size_t size) const { return held_ == 0 || held_ + size <= bound_; }

void LogBuffer::append(std::string_view text) {
  const bool wasEmpty = waiting_.bytes.empty();
  waiting_.bytes.append(text);
  waiting_.ends.push_back(waiting_.bytes.size());
  held_ += text.size();
  takenBytes_ += text.size();
  if (wasEmpty) {
    textsWait_.notify_one();  // the writer waits only while nothing waits
  }
}

bool LogBuffer::resumes(std::size_t size) const {
  return (held_ == 0 || held_ <= bound_ / 2) && fits(kReportRoom + size);
}

void LogBuffer::reportDropsIfRoom() {
  if (unreported_.load(std::memory_order_relaxed) > 0 && resumes(0)) {
    const std::uint64_t n = unreported_.exchange(0);
    reportedInAll_ += n;
    append(report_(n));
    dropping_.store(false, std::memory_order_relaxed);
  }
}

void LogBuffer::drop() { unreported_.fetch_add(1, std::memory_order_relaxed); }

bool LogBuffer::push(std::string_view text) {
  // While texts are being dropped, the callers that drop do not queue for the lock, which the
  // writer needs to make room.
  if (dropping_.load(std::memory_order_relaxed)) {
    drop();
    return false;
  }
  std::lock_guard lock(mutex_);
  if (closed_) {
    drop();
    return false;
  }
  // After drops, the count's line goes first, so that it stands where texts are missing.
  if (unreported_.load(std::memory_order_relaxed) > 0 ? !resumes(text.size())
                                                      : !fits(text.size())) {
    drop();
    dropping_.store(true, std::memory_order_relaxed);
    return false;
  }
  reportDropsIfRoom();
  append(text);
  return true;
}

bool LogBuffer::take(Batch& batch) {
  std::unique_lock lock(mutex_);
  textsWait_.wait(lock, [this] { return !waiting_.bytes.empty() || closed_; });
  if (waiting_.bytes.empty()) {
    return false;  // closed, and all written
  }
  batch.bytes.clear();
  batch.ends.clear();
  std::swap(batch, waiting_);  // both keep their capacity: no allocation once warm
  return true;
}

void LogBuffer::written(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  held_ -= bytes;
  writtenBytes_ += bytes;
  reportDropsIfRoom();
  written_.notify_all();
}

bool LogBuffer::waitWritten(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = takenBytes_;
  return written_.wait_until(lock, deadline, [&] { return writtenBytes_ >= target; });
}

void LogBuffer::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  textsWait_.notify_all();
}

std::size_t LogBuffer::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::uint64_t LogBuffer::droppedInAll() const {
  std::lock_guard lock(mutex_);
  return reportedInAll_ + unreported_.load(std::memory_order_relaxed);
}

std::uint64_t LogBuffer::unreported() const { return unreported_.load(std::memory_order_relaxed); }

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

std::string AppLogger::droppedMessage(std::uint64_t dropped, std::size_t bufferBytes) {
  return "Dropped " + std::to_string(dropped) +
         " log texts that standard output did not take in time (at most " +
         std::to_string(bufferBytes) + " bytes of log texts wait to be written)";
}

AppLogger::AppLogger(bool shouldLogAll, int fd, LogWrites writes, std::size_t bufferBytes)
    : shouldLogAll_(shouldLogAll), fd_(fd), shortWritesWhole_(shortWritesStayWhole(fd)) {
  if (writes == LogWrites::Queued) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      pieceLimit_ = S_ISFIFO(st.st_mode) ? kWholeWrite : kLargeWrite;
      socket_ = S_ISSOCK(st.st_mode);
    }
    buffer_ = std::make_unique<LogBuffer>(bufferBytes, [this, bufferBytes](std::uint64_t n) {
      const std::source_location here = std::source_location::current();
      return formatLogLine(clock_.now(), LogLevel{LogLevelKind::Warn, {}}, {},
                           droppedMessage(n, bufferBytes), &here);
    });
    writer_ = std::thread([this] { drain(); });
  }
}

AppLogger::~AppLogger() {
  stop(std::chrono::steady_clock::now() + kLogFlushGrace);
  if (writer_.joinable()) {
    writer_.join();  // stuck in a write() past the grace: nothing else may free what it uses
  }
}

bool AppLogger::flush(std::chrono::steady_clock::time_point deadline) {
  return !buffer_ || buffer_->waitWritten(deadline);
}

void AppLogger::stop(std::chrono::steady_clock::time_point deadline) {
  if (!buffer_) {
    return;
  }
  std::unique_lock lock(stopMutex_);
  if (!writer_.joinable()) {
    return;
  }
  buffer_->close();  // the writer writes out what waits, then ends
  if (!writerEnded_.wait_until(lock, deadline, [this] { return writerDone_; })) {
    // The descriptor takes nothing: the writer gives up at its next look.
    giveUp_ = true;
    writerEnded_.wait_for(lock, std::chrono::milliseconds(2 * kWritablePollMs),
                          [this] { return writerDone_; });
  }
  if (writerDone_) {
    writer_.join();
  }
}

void AppLogger::drain() {
  LogBuffer::Batch batch;
  while (buffer_->take(batch)) {
    // Pieces of whole texts up to pieceLimit_ bytes, each in one write(): to a pipe no more than
    // the kernel keeps whole, so that a writer of the same pipe elsewhere (standard error, a
    // child's output) lands between texts only, and so that the write does not wait for room
    // after poll() found some; a longer text goes alone, in pieces of that size.
    std::string_view bytes = batch.bytes;
    std::size_t start = 0;
    std::size_t unreported = 0;  // written and not yet told to the buffer (its lock is shared)
    for (std::size_t i = 0; i < batch.ends.size();) {
      std::size_t j = i;
      while (j < batch.ends.size() && batch.ends[j] - start <= pieceLimit_) {
        ++j;
      }
      std::size_t end = 0;
      if (j == i) {
        end = batch.ends[i++];  // longer than a piece: alone, in pieces
      } else {
        end = batch.ends[j - 1];
        i = j;
      }
      std::string_view piece = bytes.substr(start, end - start);
      while (!piece.empty()) {
        std::size_t n = writeQueued(piece.substr(0, pieceLimit_));
        if (n == 0) {
          break;  // the descriptor failed, or the stop gave up on it: the piece is lost
        }
        piece.remove_prefix(n);
      }
      unreported += end - start;
      start = end;
      if (unreported >= kLargeWrite || i == batch.ends.size()) {
        buffer_->written(unreported);
        unreported = 0;
      }
    }
  }
  {
    std::lock_guard lock(stopMutex_);
    writerDone_ = true;
  }
  writerEnded_.notify_all();
}

std::size_t AppLogger::writeQueued(std::string_view piece) {
  for (;;) {
    if (giveUp_.load(std::memory_order_relaxed)) {
      return 0;
    }
    // Writable: a pipe has a free page, so that a write of up to PIPE_BUF bytes returns at once,
    // and the stop can end the writer.
    pollfd p{fd_, POLLOUT, 0};
    int ready = ::poll(&p, 1, kWritablePollMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
      continue;
    }
    if (ready < 0 || (p.revents & POLLNVAL) != 0) {
      return 0;
    }
    // A socket's send is told not to wait, so that a full socket (the journal's, stalled) never
    // holds the writer in the kernel; nor does it raise SIGPIPE.
    ssize_t n = socket_ ? ::send(fd_, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                        : ::write(fd_, piece.data(), piece.size());
    if (n > 0) {
      return static_cast<std::size_t>(n);
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    return 0;  // nowhere left to report a failing log stream
  }
}

void AppLogger::log(const LogLevel& level, std::string_view source, std::string_view message,
                    const std::source_location* location) {
  if (!logFilter(shouldLogAll_.load(std::memory_order_relaxed), level)) {
    return;
  }
  writeOut(formatLogLine(clock_.now(), level, source, message, location));
}

void AppLogger::writeLine(std::string_view text) { writeOut(text); }

// Direct, every text goes out at once, before the call returns: a service that stops or crashes
// loses no line it already accepted.
void AppLogger::writeOut(std::string_view text) {
  if (buffer_) {
    buffer_->push(text);
    return;
  }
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
