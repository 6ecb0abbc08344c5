// The idle-memory decisions: when a trim is due, and how requests that wait fold into one.
#include "server/idle_memory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace agent::server {
namespace {

using std::chrono::milliseconds;

TEST(IdleMemory, TrimsOnlyWhenNoConnectionIsOpenAndTheServerRuns) {
  EXPECT_TRUE(trimWhenIdle(false, 0));
  EXPECT_FALSE(trimWhenIdle(false, 1));  // one came while the timer ran
  EXPECT_FALSE(trimWhenIdle(true, 0));
}

TEST(IdleMemory, ABurstTrimsOnceItHasBeenQuietForTheDelay) {
  const std::chrono::steady_clock::time_point last{std::chrono::seconds(100)};
  struct Case {
    milliseconds sinceLast;
    bool stillGoing;
  } cases[] = {
      {milliseconds(0), true},
      {kIdleTrimDelay - milliseconds(1), true},
      {kIdleTrimDelay, false},
      {kIdleTrimDelay * 10, false},
  };
  for (const auto& c : cases) {
    auto again = burstStillGoing(last + c.sinceLast, last);
    EXPECT_EQ(again.has_value(), c.stillGoing) << c.sinceLast.count() << " ms";
    if (again) {
      EXPECT_EQ(*again, last + kIdleTrimDelay);  // looks again when the quiet would be complete
    }
  }
}

TEST(IdleMemory, WaitingRequestsFoldIntoOneThatRenewsIfAnyAsked) {
  struct Case {
    std::vector<bool> asked;
    std::optional<bool> taken;
  } cases[] = {
      {{}, std::nullopt},           {{false}, false},        {{true}, true},
      {{false, true, false}, true}, {{false, false}, false},
  };
  for (const auto& c : cases) {
    PendingTrim pending;
    for (bool renew : c.asked) {
      pending.ask(renew);
    }
    EXPECT_EQ(pending.take(), c.taken) << c.asked.size() << " requests";
    EXPECT_EQ(pending.take(), std::nullopt);  // taken once
  }
}

}  // namespace
}  // namespace agent::server
