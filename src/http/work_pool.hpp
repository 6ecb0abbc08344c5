#pragma once
// A fixed set of worker threads with a bounded queue: post() refuses a task at once when the
// queue is full instead of letting the backlog grow, so a flood of requests costs the caller a
// quick refusal and never memory or a wait.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agent::http {

class WorkPool {
 public:
  using Task = std::function<void()>;

  // `threads` workers (at least 1) and room for `queueLimit` tasks waiting for one.
  WorkPool(unsigned threads, std::size_t queueLimit);
  // Waits for every started task without a deadline.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `task`; false (and the task dropped unrun) when the queue is full or the pool is
  // joining.
  bool post(Task task);

  // Drops what is still queued, lets the tasks that have started finish until `deadline`, and
  // ends the workers. False when a task was still running at the deadline: its thread is left to
  // finish on its own, and the pool must then outlive it (the caller leaks it on purpose).
  bool join(std::chrono::steady_clock::time_point deadline);

  std::size_t queued() const;
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

 private:
  void work();

  const std::size_t queueLimit_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<Task> queue_;
  unsigned running_ = 0;
  bool joining_ = false;
  bool joined_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace agent::http
