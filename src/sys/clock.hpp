#pragma once
// The wall clock behind an interface, so that token times and registration times can be tested
// with a clock the test sets. SystemClock is the real one; tests have a FakeClock
// (tests/support/fake_clock.hpp).
#include <chrono>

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

}  // namespace agent::sys
