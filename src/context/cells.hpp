#pragma once
// The two shapes of mutable state the application context holds: a cell replaced as a whole, and
// a one-slot blocking box.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace agent::context {

// A mutable cell replaced as a whole: a reader sees the old or the new value, never a mix.
template <class T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  T load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
    return value;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// A one-slot blocking box. A put into a full box waits (tryPut reports failure instead); a take
// from an empty box waits. A put while a taker is already waiting hands the value straight to that
// taker, so the box stays empty and a following tryPut succeeds.
template <class T>
class OneSlotBox {
 public:
  OneSlotBox() = default;
  OneSlotBox(const OneSlotBox&) = delete;
  OneSlotBox& operator=(const OneSlotBox&) = delete;

  // Never blocks. False, with the box unchanged, when it already holds a value.
  bool tryPut(T value) {
    std::lock_guard lock(mutex_);
    return putLocked(value);
  }

  void put(T value) {
    std::unique_lock lock(mutex_);
    while (!putLocked(value)) {
      roomCv_.wait(lock);
    }
  }

  T take() {
    std::unique_lock lock(mutex_);
    if (slot_) {
      T v = std::move(*slot_);
      slot_.reset();
      roomCv_.notify_one();
      return v;
    }
    ++waitingTakers_;
    valueCv_.wait(lock, [&] { return !handedOver_.empty(); });
    --waitingTakers_;
    T v = std::move(handedOver_.front());
    handedOver_.pop_front();
    return v;
  }

  std::optional<T> tryTake() {
    std::lock_guard lock(mutex_);
    if (!slot_) {
      return std::nullopt;
    }
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    roomCv_.notify_one();
    return v;
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return !slot_.has_value();
  }

  // How many takers wait for a value now; lets a test know that a taker is blocked.
  std::size_t waitingTakersForTest() const {
    std::lock_guard lock(mutex_);
    return waitingTakers_ - handedOver_.size();
  }

 private:
  // `value` is moved from only on success.
  bool putLocked(T& value) {
    if (slot_) {
      return false;
    }
    if (waitingTakers_ > handedOver_.size()) {
      handedOver_.push_back(std::move(value));
      valueCv_.notify_one();
    } else {
      slot_.emplace(std::move(value));
    }
    return true;
  }

  mutable std::mutex mutex_;
  std::condition_variable valueCv_;
  std::condition_variable roomCv_;
  std::optional<T> slot_;
  std::size_t waitingTakers_ = 0;
  std::deque<T> handedOver_;  // values given to takers that have not woken yet
};

}  // namespace agent::context
