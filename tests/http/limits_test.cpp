// The bounds a hostile client meets: request framing, the connection table's admission and
// eviction, the body budget, and the work lanes (queue full, gone clients, the owner's own lane).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "http/connection_limits.hpp"
#include "http/http1_framing.hpp"
#include "http/listener.hpp"
#include "http/support.hpp"
#include "http/work_lanes.hpp"
#include "http/work_pool.hpp"

namespace agent::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RequestFraming, OnlyOneFinalChunkedAndExactlyOneHostOnHttp11) {
  struct Case {
    unsigned version;
    std::vector<std::string_view> encodings;
    std::size_t hosts;
    bool contentLength;
    bool sound;
  };
  const std::vector<Case> cases = {
      {11, {}, 1, false, true},
      {11, {}, 1, true, true},
      {11, {"chunked"}, 1, false, true},
      {11, {" Chunked\t"}, 1, false, true},
      {11, {"xchunked"}, 1, false, false},
      {11, {"gzip"}, 1, false, false},
      {11, {"chunked, identity"}, 1, false, false},
      {11, {"gzip, chunked"}, 1, false, false},
      {11, {"chunked", "chunked"}, 1, false, false},
      {11, {""}, 1, false, false},
      {11, {"chunked"}, 1, true, false},  // both: which one ends the body is ambiguous
      {11, {}, 0, false, false},
      {11, {}, 2, false, false},
      {10, {}, 0, false, true},
      {10, {"chunked"}, 1, false, false},
  };
  for (const auto& c : cases) {
    RequestFraming f{c.version, c.encodings, c.hosts, c.contentLength};
    std::string shown;
    for (auto e : c.encodings) {
      shown += "[" + std::string(e) + "]";
    }
    EXPECT_EQ(framingIsSound(f), c.sound)
        << "HTTP/1." << c.version % 10 << " TE " << shown << " hosts " << c.hosts;
  }
}

TEST(ConnectionCap, StaysBelowTheDescriptorLimitAndUnderTheFixedCap) {
  EXPECT_EQ(connectionCap(1024), kMaxConnections);
  EXPECT_EQ(connectionCap(1u << 20), kMaxConnections);
  EXPECT_EQ(connectionCap(kReservedDescriptors + 100), 100u);
  EXPECT_GE(connectionCap(10), 1u);
}

TEST(Eviction, PicksTheLongestIdleConnectionWithoutARequestInProgress) {
  auto t0 = Clock::now();
  struct Case {
    std::vector<ConnectionState> open;
    std::optional<std::size_t> pick;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{t0 + 2s, false}, {t0, false}, {t0 + 1s, false}}, 1},
      {{{t0 + 2s, false}, {t0, true}, {t0 + 1s, false}}, 2},  // the busy one stays
      {{{t0, true}, {t0 + 1s, true}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pickEviction(c.open), c.pick);
  }
}

TEST(ConnectionTable, AtTheCapClosesTheLongestIdleAndRefusesWhenAllAreBusy) {
  ConnectionTable table(2);
  std::vector<int> closed;
  auto a = table.admit();
  a->setCloser([&] { closed.push_back(1); });
  auto b = table.admit();
  b->setCloser([&] { closed.push_back(2); });
  a->touch();  // b is now the longest idle

  auto c = table.admit();
  ASSERT_TRUE(c);
  EXPECT_EQ(closed, std::vector<int>{2});
  // b is on its way out and is not picked twice; a and c are busy: nothing to close for a fourth.
  a->setBusy(true);
  c->setBusy(true);
  EXPECT_FALSE(table.admit());
  b.reset();  // b's close completes
  EXPECT_EQ(table.open(), 2u);
  a->setBusy(false);
  auto d = table.admit();
  ASSERT_TRUE(d);
  EXPECT_EQ(closed, (std::vector<int>{2, 1}));
}

TEST(LineThrottle, OneLineASecondCountingTheOnesHeldBack) {
  LineThrottle throttle(1s);
  auto t0 = Clock::now();
  EXPECT_EQ(throttle.pass(t0), 0u);
  EXPECT_EQ(throttle.pass(t0 + 1ms), std::nullopt);
  EXPECT_EQ(throttle.pass(t0 + 999ms), std::nullopt);
  EXPECT_EQ(throttle.pass(t0 + 1s), 2u);
  EXPECT_EQ(throttle.pass(t0 + 3s), 0u);
}

TEST(BodyBudget, RefusesWhatWouldGoOverAndTakesBackWhatIsReleased) {
  BodyBudget budget(100);
  {
    BodyHold first(budget, 0);
    EXPECT_TRUE(first.grow(60));
    BodyHold second(budget, 0);
    EXPECT_FALSE(second.grow(41));
    EXPECT_TRUE(second.grow(40));
    EXPECT_EQ(budget.held(), 100u);
    BodyHold moved = std::move(first);
    EXPECT_EQ(budget.held(), 100u);
  }
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_FALSE(BodyHold(budget, 0).grow(101));
}

// A gate a handler waits at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitForWaiters(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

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
  for (auto until = Clock::now() + 10s; pool.queued() > 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(pool.queued(), 0u);
  gate.open();
  EXPECT_TRUE(joined.get());
  EXPECT_EQ(ran.load(), 1) << "queued work is dropped on join; started work finishes";
}

// The lanes over a real request path whose slow routes (installed apps) wait at a gate, with a
// bearer check that takes "Bearer owner" for the owner's key.
struct LanesFixture {
  testing::TestApp app;
  Gate gate;
  std::atomic<int> slowRuns{0};
  std::unique_ptr<RequestPath> path;
  std::unique_ptr<WorkLanes> lanes;

  explicit LanesFixture(LaneSizes sizes) {
    HandlerTable t;
    t.getInstalledAppsR = [this](const HandlerContext&) {
      ++slowRuns;
      gate.wait();
      return jsonContent("[]");
    };
    t.postRegisterR = [](const HandlerContext&) { return emptyContent(); };
    RequestPathOptions o;
    o.accessLogSink = [](std::string_view) {};
    o.quickRoutes = {RouteKind::RegisterR};
    o.ownerSlot = app.ctx->agentAuthKeySlot();
    o.bearerCheck = [slot = *o.ownerSlot](context::AgentCtx&, Request& r) {
      if (r.headers.get("Authorization") == "Bearer owner") {
        r.vault.put(slot, 1);
      }
    };
    path = std::make_unique<RequestPath>(*app.ctx, *app.logger, t,
                                         SessionBackend(std::string(96, 'k')), o);
    lanes = std::make_unique<WorkLanes>(*path, sizes);
  }
  ~LanesFixture() {
    gate.open();
    lanes->join(Clock::now() + 10s);
  }

  std::future<Response> submit(std::string method, std::string target,
                               std::optional<std::string> token = {}, GoneFlag gone = {}) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    if (token) {
      r.headers.add("Authorization", *token);
    }
    splitRequestTarget(r);
    auto promise = std::make_shared<std::promise<Response>>();
    auto answer = promise->get_future();
    lanes->submit(std::move(r), std::move(gone),
                  [promise](Response response) { promise->set_value(std::move(response)); });
    return answer;
  }
};

LaneSizes smallLanes() {
  LaneSizes s;
  s.quickWorkers = 1;
  s.quickQueue = 4;
  s.ownerWorkers = 1;
  s.ownerQueue = 1;
  s.publicWorkers = 1;
  s.publicQueue = 1;
  return s;
}

TEST(WorkLanes, HungPublicWorkLeavesTheOwnerAndQuickRoutesServedAndFullQueuesAnswer503) {
  LanesFixture f(smallLanes());
  auto running = f.submit("GET", "/v0/apps/installed");  // takes the one public worker
  ASSERT_TRUE(f.gate.waitForWaiters(1));
  auto queued = f.submit("GET", "/v0/apps/installed");  // the one queue place
  auto refused = f.submit("GET", "/v0/apps/installed");
  ASSERT_EQ(refused.wait_for(0s), std::future_status::ready) << "a full queue answers at once";
  EXPECT_EQ(refused.get().status, 503u);

  // Registration and the owner's slow route do not wait behind the public work.
  auto registration = f.submit("POST", "/v0/register");
  ASSERT_EQ(registration.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(registration.get().status, 200u);
  auto owner = f.submit("GET", "/v0/apps/installed", "Bearer owner");
  ASSERT_TRUE(f.gate.waitForWaiters(2)) << "the owner's request runs beside the hung one";

  // A token that is not the owner's is checked on the quick workers and then queues publicly.
  auto stranger = f.submit("GET", "/v0/apps/installed", "Bearer stranger");
  ASSERT_EQ(stranger.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(stranger.get().status, 503u);

  f.gate.open();
  EXPECT_EQ(running.get().status, 200u);
  EXPECT_EQ(queued.get().status, 200u);
  EXPECT_EQ(owner.get().status, 200u);
  EXPECT_EQ(f.slowRuns.load(), 3);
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

}  // namespace
}  // namespace agent::http
