#pragma once
// The application logger: time-stamped lines to a file descriptor (standard output), each text
// whole, with the level filter of the settings' should-log-all; written at once, or queued in a
// bounded buffer that a writer thread of the logger drains.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// A mutex that spins a little before it sleeps (glibc's adaptive mutex): the queued logger's
// callers hold it for a copy of one text, and under a sleeping mutex they would hand it to each
// other in a convoy that keeps its writer out.
class SpinningMutex {
 public:
  SpinningMutex();
  ~SpinningMutex();
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;
  void lock();
  void unlock();

 private:
  pthread_mutex_t mutex_;
};

// The most bytes of texts that a queued logger holds while its descriptor does not take them (the
// waiting texts and those being written; in memory, with the two batches it swaps and keeps for
// reuse, at most twice this).
inline constexpr std::size_t kLogBufferBytes = 256 * 1024;
// How long a queued logger's stop waits for what it holds to be written out.
inline constexpr std::chrono::milliseconds kLogFlushGrace{1000};

// The texts a queued logger holds for its writer, at most `bound` bytes; safe for concurrent use.
// A text that does not fit is dropped and counted. Once texts were dropped, none is taken until
// the writer has made half the buffer free again (so that a reader that keeps falling behind gets
// runs of whole texts between few counts, not a count between every two texts, and so that the
// callers that drop do not queue for the lock the writer needs); then one line with their count
// (the `report`) goes in first, also when no further text comes. A text longer than the bound is
// taken when nothing else waits, so that no size is refused for good. Texts stay whole and in the
// order they were taken.
class LogBuffer {
 public:
  // What the writer takes: the texts' bytes, and where each text ends in them.
  struct Batch {
    std::string bytes;
    std::vector<std::size_t> ends;
  };
  using Clock = std::chrono::steady_clock;

  LogBuffer(std::size_t bound, std::function<std::string(std::uint64_t dropped)> report);

  // Whether `text` was taken; false when it was dropped (counted) or the buffer is closed.
  bool push(std::string_view text);
  // For the writer: waits until texts wait or the buffer is closed, and swaps the waiting texts
  // into `batch` (its old contents go). False once the buffer is closed and empty.
  bool take(Batch& batch);
  // For the writer: `bytes` of the texts taken have been written (or given up), which makes room.
  void written(std::size_t bytes);
  // Waits until every text taken before the call has been written, or `deadline`; whether it was.
  bool waitWritten(Clock::time_point deadline);
  // No text is taken from now on; the writer empties the buffer and then ends.
  void close();
  // The bytes taken and not yet written, and the texts dropped and not yet reported.
  std::size_t held() const;
  std::uint64_t unreported() const;
  // The texts dropped since the buffer began, reported or not.
  std::uint64_t droppedInAll() const;

 private:
  bool fits(std::size_t size) const;
  // After drops: whether the count's line and a text of `size` bytes are taken now.
  bool resumes(std::size_t size) const;
  void append(std::string_view text);
  void reportDropsIfRoom();
  void drop();

  const std::size_t bound_;
  const std::function<std::string(std::uint64_t)> report_;
  mutable SpinningMutex mutex_;
  std::condition_variable_any textsWait_;  // the writer's
  std::condition_variable_any written_;    // waitWritten's
  Batch waiting_;
  std::size_t held_ = 0;
  std::uint64_t reportedInAll_ = 0;
  // Drops since the last report, counted also without the lock; while `dropping_`, a text is
  // dropped without taking the lock (until the writer makes room and reports). Each on a cache
  // line of its own: under a flood every caller touches them, and the lock's line is the writer's.
  alignas(64) std::atomic<bool> dropping_{false};
  alignas(64) std::atomic<std::uint64_t> unreported_{0};
  std::uint64_t takenBytes_ = 0;
  std::uint64_t writtenBytes_ = 0;
  bool closed_ = false;
};

// How an AppLogger writes: each text at once, before the call returns, or queued for its writer
// thread, so that a descriptor that does not take bytes (a stalled reader of standard output)
// never holds up the caller.
enum class LogWrites { Direct, Queued };

// Every text it is given goes out whole, in its place among the others: no other text lands inside
// it, whatever the descriptor is (pipe, file, terminal, socket).
//
// Queued, a text goes into a LogBuffer of kLogBufferBytes and the logger's writer thread writes
// the texts out in the order they were taken, in writes of whole texts (to a pipe up to
// kWholeWrite bytes, to other descriptors up to kLargeWrite; a longer text alone, in pieces of
// that size) after poll() finds the descriptor writable, so that a stop can end it while the
// descriptor takes nothing. When the buffer is full, texts are dropped and counted (see
// LogBuffer).
//
// Direct, a text up to kWholeWrite bytes goes out in one write() under the shared side of the lock,
// so the I/O threads that log every answer never wait for one another; the kernel keeps such a
// write whole against other writes when the descriptor is a pipe (PIPE_BUF), a regular file, a
// character device (terminal) or a local socket, which the constructor finds out once. A longer
// text, any text to another kind of descriptor, and the rest of a write that came back short are
// written under the exclusive side, so nothing else is written while they are.
class AppLogger final : public Logger {
 public:
  // The most bytes that one write() to a pipe keeps whole (PIPE_BUF).
  static constexpr std::size_t kWholeWrite = 4096;
  // The most bytes a queued logger's writer gives one write() to another descriptor.
  static constexpr std::size_t kLargeWrite = 64 * 1024;

  explicit AppLogger(bool shouldLogAll, int fd = 1, LogWrites writes = LogWrites::Direct,
                     std::size_t bufferBytes = kLogBufferBytes);
  // Stops the writer within kLogFlushGrace, as stop() does.
  ~AppLogger() override;
  AppLogger(const AppLogger&) = delete;
  AppLogger& operator=(const AppLogger&) = delete;

  void log(const LogLevel& level, std::string_view source, std::string_view message,
           const std::source_location* location) override;
  // Writes an already formatted line (or block of lines) whole, unfiltered.
  void writeLine(std::string_view text) override;
  // The level filter, once the settings are read (the logger exists before them, for the lines
  // of settings loading).
  void setShouldLogAll(bool shouldLogAll) { shouldLogAll_.store(shouldLogAll); }

  // Queued: waits until the texts given before the call are written, or `deadline`; whether they
  // were. Direct: they are, at once.
  bool flush(std::chrono::steady_clock::time_point deadline) override;
  // Queued: writes out what waits by `deadline`, then ends the writer thread and joins it (a
  // writer still inside a write() the kernel does not finish is left to the process's end).
  // Texts given later are dropped. Direct: nothing to do. Safe to call more than once.
  void stop(std::chrono::steady_clock::time_point deadline) override;

  // Queued: the texts dropped so far (reported or not). Direct: none.
  std::uint64_t droppedTexts() const { return buffer_ ? buffer_->droppedInAll() : 0; }

  // Whether a write of up to kWholeWrite bytes to `fd` stays whole against other writes to it.
  static bool shortWritesStayWhole(int fd);
  // The drop count's line: "Dropped N log texts ... (at most B bytes ...)".
  static std::string droppedMessage(std::uint64_t dropped, std::size_t bufferBytes);

 private:
  void writeOut(std::string_view text);
  // One write() of `text`, retried while it is interrupted or would block; the bytes it wrote,
  // 0 when the descriptor fails.
  std::size_t writeOnce(std::string_view text);
  // The writer thread's loop, and its write of one piece of a batch: the bytes written, 0 when
  // the descriptor failed or the stop gave up on it.
  void drain();
  std::size_t writeQueued(std::string_view piece);

  std::atomic<bool> shouldLogAll_;
  int fd_;
  bool shortWritesWhole_;
  CachedLogClock clock_;
  WriterFirstLock lock_;
  // Queued only.
  std::unique_ptr<LogBuffer> buffer_;
  std::size_t pieceLimit_ = kWholeWrite;
  bool socket_ = false;
  std::atomic<bool> giveUp_{false};  // the stop's deadline passed: write nothing more
  std::mutex stopMutex_;
  std::condition_variable writerEnded_;
  bool writerDone_ = false;
  std::thread writer_;
};

}  // namespace agent::sys
