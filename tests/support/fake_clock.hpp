#pragma once
// The wall clock of the tests: it stands still until the test moves it.
#include <atomic>
#include <cstdint>

#include "sys/clock.hpp"

namespace agent::testing {

// Safe to read and move from several threads at once.
class FakeClock final : public sys::Clock {
 public:
  explicit FakeClock(sys::WallTime start = sys::WallTime{})
      : ns_(start.time_since_epoch().count()) {}
  sys::WallTime now() const override { return sys::WallTime{std::chrono::nanoseconds{ns_.load()}}; }
  void set(sys::WallTime t) { ns_.store(t.time_since_epoch().count()); }
  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }

 private:
  std::atomic<std::int64_t> ns_;
};

}  // namespace agent::testing
