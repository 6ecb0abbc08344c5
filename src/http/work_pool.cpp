/*
 * Runs posted tasks on a fixed set of threads that share one mutex-guarded FIFO queue. post()
 * appends a task and wakes one worker; the workers loop in work(), taking the front task and
 * running it with the mutex released. join() empties the queue, wakes the workers and waits for
 * the count of running tasks to reach zero.
 */
#include "http/work_pool.hpp"

#include <algorithm>

namespace agent::http {

WorkPool::WorkPool(unsigned threads, std::size_t queueLimit) : queueLimit_(queueLimit) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { work(); });
  }
}

WorkPool::~WorkPool() { join(std::chrono::steady_clock::time_point::max()); }

bool WorkPool::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (joining_ || queue_.size() >= queueLimit_) {
      return false;
    }
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

bool WorkPool::join(std::chrono::steady_clock::time_point deadline) {
  // Outlives the locked block, so the unrun tasks are destroyed with mutex_ free and their
  // destructors cannot hold it up.
  std::deque<Task> dropped;
  bool finished = false;
  {
    std::unique_lock lock(mutex_);
    if (joined_) {
      return true;
    }
    joining_ = true;
    dropped.swap(queue_);
    ready_.notify_all();
    finished = idle_.wait_until(lock, deadline, [&] { return running_ == 0; });
    joined_ = true;
  }
  dropped.clear();
  for (auto& t : threads_) {
    if (finished) {
      t.join();
    } else {
      t.detach();
    }
  }
  return finished;
}

std::size_t WorkPool::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void WorkPool::work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return joining_ || !queue_.empty(); });
      if (queue_.empty()) {
        return;  // joining, and nothing left
      }
      task = std::move(queue_.front());
      queue_.pop_front();
      // Raised under the lock that popped the task, so join() can't find it neither queued nor
      // running.
      ++running_;
    }
    task();
    task = nullptr;  // what it holds goes before the pool may count it finished
    std::lock_guard lock(mutex_);
    if (--running_ == 0 && queue_.empty()) {
      idle_.notify_all();
    }
  }
}

}  // namespace agent::http
