#pragma once
// A connection as the connection table sees it: counts what it is told, and says it was evicted
// through a callback.
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "server/connection_table.hpp"

namespace agent::server {

struct FakeControl final : ConnectionControl {
  explicit FakeControl(std::function<void()> whenEvicted = {}) : onEvict(std::move(whenEvicted)) {}
  void stop() override { ++stops; }
  void evict() override {
    ++evictions;
    if (onEvict) {
      onEvict();
    }
  }
  void forceClose() override { ++forceCloses; }
  std::optional<std::chrono::steady_clock::time_point> idleStrangerSince() const override {
    return idleSince;
  }

  std::function<void()> onEvict;
  std::optional<std::chrono::steady_clock::time_point> idleSince;
  int stops = 0;
  int evictions = 0;
  int forceCloses = 0;
};

}  // namespace agent::server
