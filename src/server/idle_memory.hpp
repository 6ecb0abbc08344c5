#pragma once
// When the server gives the memory a load left behind back to the system: once the last
// connection has gone (renewing the I/O threads first, whose allocator caches pin pages), and
// once a burst of accepts has been quiet for a while (a trim alone, the connections that stay
// open keep their threads). The decisions are plain functions; IdleMemory runs their timers.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace agent::server {

// How long the server must have had no connection, or no new one, before it gives free heap
// memory back.
inline constexpr std::chrono::milliseconds kIdleTrimDelay{300};

// The trim asked of the thread that runs the server, kept until that thread takes it: requests
// made meanwhile fold into one, which renews the threads if any of them asked it.
struct PendingTrim {
  bool trim = false;
  bool renewThreads = false;

  void ask(bool renew) {
    trim = true;
    renewThreads = renewThreads || renew;
  }
  // The request to carry out now (whether to renew the threads first), and none pending after.
  std::optional<bool> take() {
    if (!trim) {
      return std::nullopt;
    }
    trim = false;
    return std::exchange(renewThreads, false);
  }
};

// The idle timer has fired: whether to renew the threads and trim. Only when no connection is
// open (one may have come while the timer ran) and the server is not stopping.
inline bool trimWhenIdle(bool stopping, std::size_t openConnections) {
  return !stopping && openConnections == 0;
}

// The accept timer has fired at `now`: nothing when the burst has been quiet for kIdleTrimDelay
// (trim now), otherwise the time to look again (kIdleTrimDelay after the last accept).
inline std::optional<std::chrono::steady_clock::time_point> burstStillGoing(
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point lastAccept) {
  if (now < lastAccept + kIdleTrimDelay) {
    return lastAccept + kIdleTrimDelay;
  }
  return std::nullopt;
}

class IdleMemory {
 public:
  // `ask(renewThreads)` hands a trim to the thread that carries it out; `openConnections` counts
  // the connections now open. Timers run on `io`.
  IdleMemory(boost::asio::io_context& io, std::function<std::size_t()> openConnections,
             std::function<void(bool renewThreads)> ask);

  // From any thread: the last connection has gone.
  void lastConnectionGone();
  // From the accepting thread: a connection was accepted. The timer is set once a burst, not
  // once a connection.
  void accepted();
  // From any thread: no further trim is asked.
  void stop();

 private:
  void onAcceptTimer(boost::system::error_code ec);

  boost::asio::io_context& io_;
  std::function<std::size_t()> openConnections_;
  std::function<void(bool)> ask_;
  std::atomic<bool> stopping_{false};
  boost::asio::steady_timer idleTimer_;
  boost::asio::steady_timer acceptTimer_;
  // When the last connection was accepted, on any context (steady-clock ticks).
  std::atomic<std::int64_t> lastAccept_{0};
  std::atomic<bool> acceptTimerArmed_{false};
};

}  // namespace agent::server
