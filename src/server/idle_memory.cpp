#include "server/idle_memory.hpp"

#include <boost/asio/post.hpp>
#include <utility>

namespace agent::server {

namespace net = boost::asio;

IdleMemory::IdleMemory(net::io_context& io, std::function<std::size_t()> openConnections,
                       std::function<void(bool renewThreads)> ask)
    : io_(io),
      openConnections_(std::move(openConnections)),
      ask_(std::move(ask)),
      idleTimer_(io),
      acceptTimer_(io) {}

void IdleMemory::lastConnectionGone() {
  if (stopping_) {
    return;
  }
  net::post(io_, [this] {
    idleTimer_.expires_after(kIdleTrimDelay);
    idleTimer_.async_wait([this](boost::system::error_code ec) {
      if (!ec && trimWhenIdle(stopping_, openConnections_())) {
        ask_(true);
      }
    });
  });
}

void IdleMemory::accepted() {
  lastAccept_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                    std::memory_order_relaxed);
  if (stopping_ || acceptTimerArmed_.exchange(true)) {
    return;
  }
  net::post(io_, [this] {
    acceptTimer_.expires_after(kIdleTrimDelay);
    acceptTimer_.async_wait([this](boost::system::error_code ec) { onAcceptTimer(ec); });
  });
}

void IdleMemory::onAcceptTimer(boost::system::error_code ec) {
  if (ec || stopping_) {
    acceptTimerArmed_ = false;
    return;
  }
  auto last = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(lastAccept_.load(std::memory_order_relaxed)));
  if (auto again = burstStillGoing(std::chrono::steady_clock::now(), last)) {
    acceptTimer_.expires_at(*again);
    acceptTimer_.async_wait([this](boost::system::error_code wec) { onAcceptTimer(wec); });
    return;
  }
  acceptTimerArmed_ = false;
  ask_(false);
}

void IdleMemory::stop() {
  stopping_ = true;
  net::post(io_, [this] { acceptTimer_.cancel(); });
}

}  // namespace agent::server
