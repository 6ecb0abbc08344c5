#pragma once
// Waiting on a condition in a test: polls it until it holds or the limit passes, in place of a
// fixed sleep that guesses how long the condition takes.
#include <chrono>
#include <thread>

namespace agent::testing {

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace agent::testing
