#include "lanes/work_pool.hpp"

#include <algorithm>
#include <system_error>

namespace agent::lanes {

WorkPool::WorkPool(Limits limits) : limits_(limits) {}

WorkPool::WorkPool(unsigned threads, std::size_t queueLimit)
    : WorkPool(Limits{threads, queueLimit, queueLimit}) {}

WorkPool::~WorkPool() { join(std::chrono::steady_clock::time_point::max()); }

bool WorkPool::post(Task task, const std::shared_ptr<Source>& from) {
  const std::shared_ptr<Source>& source = from ? from : own_;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    if (joining_ || queued_ >= limits_.queue || source->tasks_.size() >= limits_.perSource) {
      return false;
    }
    source->tasks_.push_back(std::move(task));
    ++queued_;
    if (!source->inTurn_) {
      source->inTurn_ = true;
      turn_.push_back(source);
    }
    // A worker for every task that no waiting worker will take, up to the count: then a task
    // waits only while every worker of the pool is busy, as with a fixed set of threads.
    if (queued_ > waiting_ && threads_.size() < std::max(1u, limits_.threads) && !startWorker() &&
        threads_.empty()) {
      // No worker at all to run it: refused like a full queue. (With a worker alive, it waits
      // for that one.) It was the source's only task, so the source came last into the turn.
      source->tasks_.pop_back();
      --queued_;
      if (source->tasks_.empty()) {
        source->inTurn_ = false;
        turn_.pop_back();
      }
      return false;
    }
    ended.swap(ended_);
  }
  ready_.notify_one();
  for (auto& t : ended) {
    t.join();  // it has left work() already, or is just leaving
  }
  return true;
}

bool WorkPool::startWorker() {
  auto self = threads_.emplace(threads_.end());
  try {
    // It takes the lock first thing, so it sees its place filled in.
    *self = std::thread([this, self] { work(self); });
    return true;
  } catch (const std::system_error&) {
    threads_.erase(self);
    return false;
  }
}

WorkPool::Task WorkPool::takeNext() {
  std::shared_ptr<Source> source = std::move(turn_.front());
  turn_.pop_front();
  Task task = std::move(source->tasks_.front());
  source->tasks_.pop_front();
  --queued_;
  if (source->tasks_.empty()) {
    source->inTurn_ = false;
  } else {
    turn_.push_back(std::move(source));  // its next task after every other source's
  }
  return task;
}

bool WorkPool::join(std::chrono::steady_clock::time_point deadline) {
  std::vector<Task> dropped;
  std::list<std::thread> threads;
  std::vector<std::thread> ended;
  bool finished = false;
  {
    std::lock_guard lock(mutex_);
    if (joined_) {
      return true;
    }
    joining_ = true;
    dropped.reserve(queued_);
    for (auto& source : turn_) {
      for (auto& task : source->tasks_) {
        dropped.push_back(std::move(task));
      }
      source->tasks_.clear();
      source->inTurn_ = false;
    }
    turn_.clear();
    queued_ = 0;
  }
  ready_.notify_all();
  // Gone before the wait for the running tasks: what a dropped task's state does as it goes
  // (telling its client that it never started) is not held up by them.
  dropped.clear();
  {
    std::unique_lock lock(mutex_);
    finished = idle_.wait_until(lock, deadline, [&] { return running_ == 0; });
    joined_ = true;
    // No worker touches these lists once joining_ is set.
    threads.swap(threads_);
    ended.swap(ended_);
  }
  for (auto& t : ended) {
    t.join();
  }
  for (auto& t : threads) {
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
  return queued_;
}

unsigned WorkPool::threads() const {
  std::lock_guard lock(mutex_);
  return static_cast<unsigned>(threads_.size());
}

void WorkPool::work(Worker self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!joining_ && queued_ == 0) {
      ++waiting_;
      bool woken = ready_.wait_for(lock, limits_.idleEnd, [&] { return joining_ || queued_ > 0; });
      --waiting_;
      if (!woken) {
        // Nothing to do for the idle time: this worker ends, and whoever next takes the lock to
        // post or join joins its thread.
        ended_.push_back(std::move(*self));
        threads_.erase(self);
        return;
      }
    }
    if (queued_ == 0) {
      return;  // joining, and nothing left
    }
    Task task = takeNext();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the pool may count it finished
    lock.lock();
    if (--running_ == 0 && queued_ == 0) {
      idle_.notify_all();
    }
  }
}

}  // namespace agent::lanes
