#pragma once
// The wall clock behind an interface, so that token times and registration times can be tested
// with a clock the test sets. SystemClock is the real one; FakeClock stands still until moved.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace agent::sys {

// UTC wall-clock time to the nanosecond.
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
};

class SystemClock final : public Clock {
 public:
  WallTime now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
};

// Safe to read and move from several threads at once.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime{}) : ns_(start.time_since_epoch().count()) {}
  WallTime now() const override { return WallTime{std::chrono::nanoseconds{ns_.load()}}; }
  void set(WallTime t) { ns_.store(t.time_since_epoch().count()); }
  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }

 private:
  std::atomic<std::int64_t> ns_;
};

}  // namespace agent::sys
