/*
 * Checks a box that holds at most one value, first on a single thread and then with a second
 * thread blocked in take or put. In the threaded cases the test thread lets the blocked side go on
 * and collects its result through the future.
 */
#include "context/cells.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "domain/version.hpp"
#include "support/eventually.hpp"

namespace agent::context {
namespace {

using namespace std::chrono_literals;
using domain::AppVersion;
using domain::AppVersionSpecification;
using domain::SemverRequestModifier;

AppVersionSpecification spec(std::uint16_t minor) {
  return {SemverRequestModifier::SVMinPatch, AppVersion{0, minor, 0}};
}

TEST(OneSlotBoxTest, TryPutFailsWhileFullAndKeepsTheFirstRequest) {
  OneSlotBox<AppVersionSpecification> box;
  EXPECT_TRUE(box.empty());
  EXPECT_TRUE(box.tryPut(spec(1)));
  EXPECT_FALSE(box.tryPut(spec(2)));
  EXPECT_EQ(box.take(), spec(1));
  EXPECT_TRUE(box.empty());
  EXPECT_EQ(box.tryTake(), std::nullopt);
}

TEST(OneSlotBoxTest, PutToABlockedTakerHandsOverAndLeavesTheBoxEmpty) {
  OneSlotBox<int> box;
  auto taken = std::async(std::launch::async, [&] { return box.take(); });
  // Without a taker already waiting, tryPut(1) could fill the slot itself and tryPut(2) would then
  // return false.
  ASSERT_TRUE(agent::testing::eventually([&] { return box.waitingTakersForTest() == 1; }));
  EXPECT_TRUE(box.tryPut(1));
  // The value went straight to the waiting taker: the box is empty again at once.
  EXPECT_TRUE(box.tryPut(2));
  EXPECT_EQ(taken.get(), 1);
  EXPECT_EQ(box.take(), 2);
}

TEST(OneSlotBoxTest, BlockingPutWaitsForRoom) {
  OneSlotBox<int> box;
  box.put(1);
  auto putter = std::async(std::launch::async, [&] { box.put(2); });
  // A put that did not wait for room would make the future ready here.
  EXPECT_EQ(putter.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(box.take(), 1);
  putter.get();
  EXPECT_EQ(box.take(), 2);
}

}  // namespace
}  // namespace agent::context
