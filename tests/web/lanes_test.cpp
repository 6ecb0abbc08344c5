// The work lanes over the framework's pipeline: which lane a route's work takes, refusals as the
// pipeline answers them, gone clients and the owner's turn on the quick workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lanes/work_lanes.hpp"
#include "server/connection_table.hpp"
#include "support/fake_control.hpp"
#include "support/gate.hpp"
#include "web/support.hpp"

namespace agent::lanes {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using agent::testing::Gate;

// The lanes over a real pipeline whose tool route (installed apps) waits at a gate and whose fetch
// route (GET /v0) answers at once, with a bearer check that takes "Bearer owner" for the owner's
// key.
struct LanesFixture {
  testing::TestApp app;
  Gate gate;
  std::atomic<int> slowRuns{0};
  std::function<void(const std::string& token)> onCheck;  // set before the first submit
  std::mutex logMutex;
  std::vector<std::string> accessLog;
  std::unique_ptr<web::Pipeline> path;
  std::unique_ptr<WorkLanes> lanes;

  explicit LanesFixture(LaneSizes sizes) {
    web::HandlerTable t;
    t.bind(web::Endpoint::GetInstalledAppsR, [this](const web::HandlerContext&) {
      ++slowRuns;
      gate.wait();
      return http::jsonContent("[]");
    });
    t.bind(web::Endpoint::PostRegisterR,
           [](const web::HandlerContext&) { return http::emptyContent(); });
    t.bind(web::Endpoint::GetServerR,
           [](const web::HandlerContext&) { return http::jsonContent("{}"); });
    web::PipelineOptions o;
    o.accessLogSink = [this](std::string_view line) {
      std::lock_guard lock(logMutex);
      accessLog.emplace_back(line);
    };
    // Register's row runs on the quick workers, installed apps on the tool workers, GET /v0 on the
    // fetch workers.
    o.ownerSlot = app.ctx->agentAuthKeySlot();
    o.bearerCheck = [this, slot = *o.ownerSlot](context::AgentCtx&, http::Request& r) {
      auto token = r.headers.get("Authorization").value_or("");
      if (onCheck) {
        onCheck(token);
      }
      if (token == "Bearer owner") {
        r.vault.put(slot, 1);
      }
    };
    path = std::make_unique<web::Pipeline>(*app.ctx, *app.logger, t,
                                           web::SessionBackend(std::string(96, 'k')), o);
    lanes = std::make_unique<WorkLanes>(*path, sizes);
  }
  ~LanesFixture() {
    gate.open();
    lanes->join(Clock::now() + 10s);
  }

  std::future<http::Response> submit(std::string method, std::string target,
                                     std::optional<std::string> token = {},
                                     http::GoneFlag gone = {}, const LaneClient& client = {},
                                     std::optional<std::string> origin = {},
                                     WorkLanes::Dropped dropped = nullptr) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    if (token) {
      r.headers.add("Authorization", *token);
    }
    if (origin) {
      r.headers.add("Origin", *origin);
    }
    http::splitRequestTarget(r);
    auto promise = std::make_shared<std::promise<http::Response>>();
    auto answer = promise->get_future();
    const auto plan = path->plan(r);
    lanes->submit(
        std::move(r), plan, client, std::move(gone),
        [promise](http::Response response) { promise->set_value(std::move(response)); },
        std::move(dropped));
    return answer;
  }
};

LaneSizes smallLanes() {
  LaneSizes s;
  s.quickWorkers = 1;
  s.quickQueue = 4;
  s.ownerToolWorkers = 1;
  s.ownerToolQueue = 1;
  s.ownerFetchWorkers = 1;
  s.ownerFetchQueue = 1;
  s.publicWorkers = 1;
  s.publicQueue = 1;
  return s;
}

TEST(WorkLanes, HungPublicWorkLeavesTheOwnerAndQuickRoutesServedAndFullQueuesAnswer503) {
  LanesFixture f(smallLanes());
  auto running = f.submit("GET", "/v0/apps/installed");  // takes the one public worker
  ASSERT_TRUE(f.gate.waitForWaiters(1));
  auto queued = f.submit("GET", "/v0/apps/installed");  // the one queue place
  auto refused = f.submit("GET", "/v0/apps/installed", std::nullopt, {}, {}, "https://app");
  ASSERT_EQ(refused.wait_for(0s), std::future_status::ready) << "a full queue answers at once";
  http::Response refusal = refused.get();
  EXPECT_EQ(refusal.status, 503u);
  EXPECT_EQ(refusal.headers.get("Access-Control-Allow-Origin"), "*") << "a browser can read it";
  {
    std::lock_guard lock(f.logMutex);
    ASSERT_EQ(f.accessLog.size(), 1u) << "only the refusal is answered yet";
    EXPECT_NE(f.accessLog[0].find("503 Service Unavailable"), std::string::npos);
  }

  // Registration and the owner's slow route do not wait behind the public work.
  auto registration = f.submit("POST", "/v0/register");
  ASSERT_EQ(registration.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(registration.get().status, 200u);
  auto owner = f.submit("GET", "/v0/apps/installed", "Bearer owner");
  ASSERT_TRUE(f.gate.waitForWaiters(2)) << "the owner's request runs beside the hung one";

  // A token that is not the owner's is checked on the quick workers and then queues publicly.
  auto stranger = f.submit("GET", "/v0/apps/installed", "Bearer stranger", {}, {}, "https://app");
  ASSERT_EQ(stranger.wait_for(5s), std::future_status::ready);
  http::Response strangerRefusal = stranger.get();
  EXPECT_EQ(strangerRefusal.status, 503u);
  EXPECT_EQ(strangerRefusal.headers.get("Access-Control-Allow-Origin"), "*");

  f.gate.open();
  EXPECT_EQ(running.get().status, 200u);
  EXPECT_EQ(queued.get().status, 200u);
  EXPECT_EQ(owner.get().status, 200u);
  EXPECT_EQ(f.slowRuns.load(), 3);
}

// The owner's own tool runs hang and fill their lane: the next is refused at once, and the
// owner's GET /v0, which runs no tool, is answered meanwhile.
TEST(WorkLanes, HungOwnerToolRunsLeaveTheOwnersOtherWorkServed) {
  LanesFixture f(smallLanes());
  auto running = f.submit("GET", "/v0/apps/installed", "Bearer owner");
  ASSERT_TRUE(f.gate.waitForWaiters(1));
  auto queued = f.submit("GET", "/v0/apps/installed", "Bearer owner");
  auto refused = f.submit("GET", "/v0/apps/installed", "Bearer owner");
  ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(refused.get().status, 503u) << "the owner's tool queue is full";
  for (int i = 0; i < 3; ++i) {
    auto server = f.submit("GET", "/v0", "Bearer owner");
    ASSERT_EQ(server.wait_for(5s), std::future_status::ready) << "probe " << i;
    EXPECT_EQ(server.get().status, 200u) << "probe " << i;
  }
  f.gate.open();
  EXPECT_EQ(running.get().status, 200u);
  EXPECT_EQ(queued.get().status, 200u);
  EXPECT_EQ(f.slowRuns.load(), 2);
}

TEST(WorkLanes, WorkWhoseClientIsGoneBeforeItStartsIsNotRun) {
  LanesFixture f(smallLanes());
  auto running = f.submit("GET", "/v0/apps/installed");
  ASSERT_TRUE(f.gate.waitForWaiters(1));
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto queued = f.submit("GET", "/v0/apps/installed", std::nullopt, gone);
  gone->store(true);  // the client resets the stream while its work waits
  f.gate.open();
  EXPECT_EQ(running.get().status, 200u);
  ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.slowRuns.load(), 1);
}

// At the stop the queued work never starts: a transport that asked to be told so is told (and
// refuses its stream), one that did not gets the sink's refusal; the started work ends.
TEST(WorkLanes, JoinTellsEachTransportOfTheWorkItDroppedBeforeItStarted) {
  LaneSizes sizes = smallLanes();
  sizes.publicQueue = 2;
  LanesFixture f(sizes);
  auto running = f.submit("GET", "/v0/apps/installed");
  ASSERT_TRUE(f.gate.waitForWaiters(1));
  std::promise<void> told;
  auto dropped = f.submit("GET", "/v0/apps/installed", std::nullopt, {}, {}, std::nullopt,
                          [&told] { told.set_value(); });
  auto refused = f.submit("GET", "/v0/apps/installed", std::nullopt, {}, {}, "https://app");
  std::atomic<bool> joined{false};
  std::thread join([&] { joined = f.lanes->join(Clock::now() + 10s); });
  ASSERT_EQ(told.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
  http::Response refusal = refused.get();
  EXPECT_EQ(refusal.status, 503u);
  EXPECT_EQ(refusal.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_THROW(dropped.get(), std::future_error) << "told instead of answered";
  f.gate.open();
  join.join();
  EXPECT_TRUE(joined.load());
  EXPECT_EQ(running.get().status, 200u);
  EXPECT_EQ(f.slowRuns.load(), 1);
}

// Two connections flood the quick workers with tokens that verify against no key; the owner's
// new connection gets its check after one of each, and its connection is then kept when a
// newcomer needs room.
TEST(WorkLanes, QuickWorkersTakeConnectionsInTurnAndTheOwnersConnectionIsVouchedFor) {
  LaneSizes sizes = smallLanes();
  sizes.quickQueue = 64;
  LanesFixture f(sizes);
  std::mutex mutex;
  std::vector<std::string> checks;
  f.onCheck = [&](const std::string& token) {
    bool first = false;
    {
      std::lock_guard lock(mutex);
      checks.push_back(token);
      first = checks.size() == 1;
    }
    if (first) {
      f.gate.wait();
    }
  };
  server::ConnectionTable table(3, 3);
  auto ownerSlot = table.admit();
  auto xSlot = table.admit();
  auto ySlot = table.admit();
  for (auto* slot : {&ownerSlot, &xSlot, &ySlot}) {
    ASSERT_TRUE((*slot)->hear());
  }
  std::vector<int> closed;
  std::vector<std::shared_ptr<server::FakeControl>> controls;
  for (int i = 0; auto* slot : {&ownerSlot, &xSlot, &ySlot}) {
    (*slot)->setControl(controls.emplace_back(
        std::make_shared<server::FakeControl>([&closed, i] { closed.push_back(i); })));
    ++i;
  }
  LaneClient owner(ownerSlot), x(xSlot), y(ySlot);

  std::vector<std::future<http::Response>> flood;
  flood.push_back(f.submit("POST", "/v0/register", "Bearer x", {}, x));
  ASSERT_TRUE(f.gate.waitForWaiters(1));
  for (std::size_t i = 0; i < kQuickPerConnection; ++i) {
    flood.push_back(f.submit("POST", "/v0/register", "Bearer x", {}, x));
    flood.push_back(f.submit("POST", "/v0/register", "Bearer y", {}, y));
  }
  auto over = f.submit("POST", "/v0/register", "Bearer x", {}, x);
  ASSERT_EQ(over.wait_for(0s), std::future_status::ready) << "x's share is full";
  EXPECT_EQ(over.get().status, 503u);
  auto mine = f.submit("POST", "/v0/register", "Bearer owner", {}, owner);
  f.gate.open();
  ASSERT_EQ(mine.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(mine.get().status, 200u);
  for (auto& answer : flood) {
    EXPECT_EQ(answer.get().status, 200u);
  }
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(checks.size(), 2 + 2 * kQuickPerConnection);
    auto at = std::find(checks.begin(), checks.end(), "Bearer owner") - checks.begin();
    EXPECT_EQ(at, 3) << "the running check, then one of x and one of y";
  }
  // The owner's connection is the oldest, but it has proved the key: a stranger makes room.
  auto newcomer = table.admit();
  ASSERT_TRUE(newcomer);
  ASSERT_TRUE(newcomer->hear());
  EXPECT_EQ(closed, std::vector<int>{1});
}

}  // namespace
}  // namespace agent::lanes
