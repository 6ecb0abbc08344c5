#include "lanes/work_lanes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "lanes/work_pool.hpp"
#include "support/eventually.hpp"
#include "support/gate.hpp"

namespace agent::lanes {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using agent::testing::Gate;

TEST(WorkPool, RefusesAtOnceWhenItsQueueIsFull) {
  Gate gate;
  WorkPool pool(1, 2);
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.post([&] {
    gate.wait();
    ++ran;
  }));
  ASSERT_TRUE(gate.waitForWaiters(1));
  EXPECT_TRUE(pool.post([&] { ++ran; }));
  EXPECT_TRUE(pool.post([&] { ++ran; }));
  EXPECT_FALSE(pool.post([&] { ++ran; }));
  // Joining drops the queue at once and then waits for the running task.
  auto joined = std::async(std::launch::async, [&] { return pool.join(Clock::now() + 10s); });
  EXPECT_TRUE(agent::testing::eventually([&] { return pool.queued() == 0; }, 10s));
  gate.open();
  EXPECT_TRUE(joined.get());
  EXPECT_EQ(ran.load(), 1) << "queued work is dropped on join; started work finishes";
}

TEST(WorkPool, TakesItsSourcesInTurnAndBoundsEachSourcesQueue) {
  Gate gate;
  WorkPool pool(WorkPool::Limits{1, 7, 3});
  auto a = std::make_shared<WorkPool::Source>();
  auto b = std::make_shared<WorkPool::Source>();
  auto c = std::make_shared<WorkPool::Source>();
  std::mutex mutex;
  std::string order;
  auto task = [&](char name) {
    return [&, name] {
      std::lock_guard lock(mutex);
      order += name;
    };
  };
  ASSERT_TRUE(pool.post([&] { gate.wait(); }, a));
  ASSERT_TRUE(gate.waitForWaiters(1));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.post(task('a'), a));
  }
  EXPECT_FALSE(pool.post(task('a'), a)) << "a's queue is full";
  ASSERT_TRUE(pool.post(task('b'), b));
  ASSERT_TRUE(pool.post(task('b'), b));
  ASSERT_TRUE(pool.post(task('c'), c));
  ASSERT_TRUE(pool.post(task('-'), nullptr));
  EXPECT_FALSE(pool.post(task('c'), c)) << "the pool's queue is full";
  gate.open();
  ASSERT_TRUE(agent::testing::eventually([&] { return pool.queued() == 0; }));
  pool.join(Clock::now() + 10s);
  EXPECT_EQ(order, "abc-aba");
}

TEST(WorkPool, StartsWorkersAsWorkArrivesAndEndsTheOnesLeftIdle) {
  Gate gate;
  WorkPool pool(WorkPool::Limits{3, 10, 10, 50ms});
  EXPECT_EQ(pool.threads(), 0u) << "no thread before any work";
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.post([&] { ++ran; }));
  ASSERT_TRUE(agent::testing::eventually([&] { return ran == 1; }));
  ASSERT_TRUE(pool.post([&] { ++ran; }));
  ASSERT_TRUE(agent::testing::eventually([&] { return ran == 2; }));
  EXPECT_EQ(pool.threads(), 1u) << "the idle worker takes the next task";

  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.post([&] {
      gate.wait();
      ++ran;
    }));
  }
  ASSERT_TRUE(gate.waitForWaiters(3)) << "a worker each while one is free to start";
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(pool.queued(), 1u);
  gate.open();
  ASSERT_TRUE(agent::testing::eventually([&] { return ran == 6; }));
  ASSERT_TRUE(agent::testing::eventually([&] { return pool.threads() == 0; }))
      << "idle workers end after the idle time";
  ASSERT_TRUE(pool.post([&] { ++ran; }));
  ASSERT_TRUE(agent::testing::eventually([&] { return ran == 7; }))
      << "and start again for new work";
  EXPECT_TRUE(pool.join(Clock::now() + 10s));
  EXPECT_EQ(pool.threads(), 0u);
}

// Tool runs never share a lane with the owner's work that runs no tool; unsigned work has one lane
// whatever it runs.
TEST(HandlerLane, ToolRunsHaveLanesOfTheirOwn) {
  struct Case {
    WorkKind kind;
    Lane owner;
    Lane stranger;
  };
  const Case cases[] = {
      {WorkKind::Inline, Lane::Here, Lane::Here},
      {WorkKind::Quick, Lane::Quick, Lane::Quick},
      {WorkKind::Fetch, Lane::OwnerFetches, Lane::Public},
      {WorkKind::Tool, Lane::OwnerTools, Lane::Public},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handlerLane(c.kind, true), c.owner) << static_cast<int>(c.kind);
    EXPECT_EQ(handlerLane(c.kind, false), c.stranger) << static_cast<int>(c.kind);
  }
}

}  // namespace
}  // namespace agent::lanes
