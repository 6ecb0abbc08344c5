#pragma once
// Worker threads with a bounded queue: post() refuses a task at once when the queue is full
// instead of letting the backlog grow, so a flood of requests costs the caller a quick refusal and
// never memory or a wait.
//
// Tasks come from sources (one per client connection): the workers take the sources in turn, one
// task each time round, so however many tasks one source has queued, another source's first task
// waits for at most one task of each other source with work queued. A pool whose callers name no
// source is a plain FIFO queue.
//
// Threads start as work arrives, when no worker is free, up to the pool's count; a worker that has
// had nothing to do for the idle time ends. So a pool costs no thread while it has no work.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agent::lanes {

// A worker that has had no task for this long ends (a new one starts when work comes).
inline constexpr std::chrono::milliseconds kIdleWorkerEnd{20'000};

class WorkPool {
 public:
  using Task = std::function<void()>;

  // One client's queue in a pool; opaque. Use one source with one pool only.
  class Source {
   private:
    friend class WorkPool;
    std::deque<Task> tasks_;  // guarded by the pool's mutex
    bool inTurn_ = false;     // in the pool's round of sources
  };

  struct Limits {
    unsigned threads = 1;       // at most (at least 1)
    std::size_t queue = 0;      // tasks waiting, over all sources
    std::size_t perSource = 0;  // tasks waiting of one source
    std::chrono::milliseconds idleEnd = kIdleWorkerEnd;
  };

  explicit WorkPool(Limits limits);
  // A FIFO pool: up to `threads` workers and room for `queueLimit` tasks waiting for one.
  WorkPool(unsigned threads, std::size_t queueLimit);
  // Waits for every started task without a deadline.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `task` behind the other tasks of `source` (null: the pool's own source, shared by
  // every caller that names none); false, and the task dropped unrun, when the source's queue or
  // the pool's is full, when the pool is joining, or when no worker could be started at all.
  bool post(Task task, const std::shared_ptr<Source>& source = nullptr);

  // Drops what is still queued, lets the tasks that have started finish until `deadline`, and
  // ends the workers. False when a task was still running at the deadline: its thread is left to
  // finish on its own, and the pool must then outlive it (the caller leaks it on purpose).
  bool join(std::chrono::steady_clock::time_point deadline);

  std::size_t queued() const;
  // Worker threads alive now (between 0 and the pool's count).
  unsigned threads() const;

 private:
  using Worker = std::list<std::thread>::iterator;
  void work(Worker self);
  bool startWorker();  // under the lock; false when the system gives no thread
  Task takeNext();     // under the lock, with queued_ > 0

  const Limits limits_;
  const std::shared_ptr<Source> own_ = std::make_shared<Source>();
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  // The sources with tasks queued, in the order the workers take them.
  std::deque<std::shared_ptr<Source>> turn_;
  std::size_t queued_ = 0;
  unsigned running_ = 0;
  unsigned waiting_ = 0;  // workers waiting for a task
  bool joining_ = false;
  bool joined_ = false;
  std::list<std::thread> threads_;
  std::vector<std::thread> ended_;  // workers that ended idle, not yet joined
};

}  // namespace agent::lanes
