#include "server/io_threads.hpp"

#include <sched.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace agent::server {

namespace {

// The cores this process may run on: its CPU affinity, which is smaller than the machine's core
// count when the service is confined to some of them (hardware_concurrency counts them all).
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Gives the reactor of `io` the state of `count` descriptors before the first connection. The
// reactor allocates one state for each descriptor it holds at once and never frees it: it keeps
// it for the next descriptor. States allocated during a load lie between the memory of that
// load's connections, and once those connections have gone each pins a page that no trim gives
// back (a load that spreads over the contexts otherwise than the loads before leaves hundreds of
// them). Allocated here, on a quiet heap, they lie side by side, a few pages in all, and every
// later connection up to `count` on this context takes one of them. Stops early, without harm,
// when the system refuses a socket.
void reserveStates(boost::asio::io_context& io, std::size_t count) {
  std::vector<boost::asio::ip::tcp::socket> sockets;
  sockets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket& s = sockets.emplace_back(io);
    s.open(boost::asio::ip::tcp::v4(), ec);
    if (ec) {
      break;
    }
  }
}  // the sockets close here, and their states wait in the reactor for the connections

}  // namespace

unsigned defaultCount(unsigned asked, unsigned perCore, unsigned minimum) {
  if (asked > 0) {
    return asked;
  }
  return std::max(minimum, usableCores() * perCore);
}

IoThreads::IoThreads(unsigned count, std::function<void(std::string_view)> report)
    : report_(std::move(report)) {
  for (unsigned i = 0; i < std::max(count, 1u); ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));  // one thread runs it
  }
}

void IoThreads::reserveDescriptorStates(std::size_t count) {
  for (auto& context : contexts_) {
    reserveStates(*context, count);
  }
}

bool IoThreads::startMissing() {
  try {
    while (threads_.size() < contexts_.size()) {
      auto& context = *contexts_[threads_.size()];
      threads_.emplace_back([&context] { context.run(); });
    }
    return true;
  } catch (const std::system_error& e) {
    report_(std::string("cannot start an I/O thread: ") + e.what());
    return false;
  }
}

void IoThreads::start(const std::function<bool()>& wait) {
  while (!startMissing()) {
    if (wait()) {
      return;
    }
  }
}

void IoThreads::stop() {
  for (auto& context : contexts_) {
    context->stop();
  }
  for (auto& t : threads_) {
    t.join();
  }
  threads_.clear();
}

void IoThreads::renew(const std::function<bool()>& wait) {
  stop();
  for (auto& context : contexts_) {
    context->restart();
  }
  start(wait);
}

}  // namespace agent::server
