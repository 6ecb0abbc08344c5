#pragma once
// The server's I/O contexts, one thread each, so a connection (which lives on one of them) needs
// no strand and no lock; and the renewal of their threads once the server is idle.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace agent::server {

// `asked` when it is not 0; else `perCore` for each core this process may run on (its CPU
// affinity), at least `minimum`.
unsigned defaultCount(unsigned asked, unsigned perCore, unsigned minimum);

class IoThreads {
 public:
  // `report`: a failure worth a log line.
  IoThreads(unsigned count, std::function<void(std::string_view)> report);
  ~IoThreads() { stop(); }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& context(std::size_t i) { return *contexts_[i]; }

  // Gives the reactor of each context the state of `count` descriptors before the first
  // connection (see io_threads.cpp). Call before start().
  void reserveDescriptorStates(std::size_t count);
  // Starts a thread for each context that has none. A context without its thread would stall
  // every connection on it, so a thread the system would not start is tried again after each
  // `wait()`, until it starts or `wait()` says to give up (returns true).
  void start(const std::function<bool()>& wait);
  // Stops every context and joins their threads; what is queued stays queued.
  void stop();
  // The allocator keeps a cache of freed blocks for each thread, which no trim touches. After a
  // load the I/O threads' caches hold hundreds of blocks spread over the heap, each pinning its
  // page: a thread that ends gives its cache back. So the threads are replaced by new ones (the
  // contexts stay as they are; what is posted meanwhile waits the fraction of a millisecond this
  // takes).
  void renew(const std::function<bool()>& wait);

 private:
  bool startMissing();

  std::function<void(std::string_view)> report_;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
};

}  // namespace agent::server
