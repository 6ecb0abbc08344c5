// The bounds a hostile client meets: request framing, the connection table's admission and
// eviction, the body budget, and the work lanes (queue full, gone clients, the owner's own lane).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "support/eventually.hpp"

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
  // Each case differs from a sound request in one point. Case and surrounding blanks in "Chunked"
  // are tolerated, but an empty Transfer-Encoding value is not the same as having none, and a 1.0
  // request may omit Host but may not be chunked.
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
    // Brackets keep blank values visible in a failure message: one empty encoding prints as [],
    // none at all prints nothing.
    for (auto e : c.encodings) {
      shown += "[" + std::string(e) + "]";
    }
    EXPECT_EQ(framingIsSound(f), c.sound)
        << "HTTP/1." << c.version % 10 << " TE " << shown << " hosts " << c.hosts;
  }
}

TEST(ConnectionCap, BothSharesStayBelowTheDescriptorLimitAndUnderTheirFixedCaps) {
  EXPECT_EQ(connectionCap(1024), kMaxConnections);
  EXPECT_EQ(connectionCap(1u << 20), kMaxConnections);
  EXPECT_EQ(connectionCap(kReservedDescriptors + 100), 100u);
  EXPECT_GE(connectionCap(10), 1u);
  // Silent connections get what the limit leaves beside the others.
  EXPECT_EQ(silentConnectionCap(1u << 20), kMaxSilentConnections);
  EXPECT_EQ(silentConnectionCap(1024), 1024 - kReservedDescriptors - kMaxConnections);
  EXPECT_GE(silentConnectionCap(10), 1u);
}

TEST(Eviction, SilentOnesMakeRoomOnlyForSilentOnesAndStrangersGoBeforeTheOwner) {
  auto now = Clock::now();
  auto ago = [now](auto d) { return now - d; };
  // A stranger idle since `idle` ago, opened `opened` ago; an owner's connection verified `vouched`
  // ago; a connection opened `opened` ago that has sent nothing.
  auto stranger = [&](auto idle, auto opened, bool busy = false) {
    return ConnectionState{ago(idle), busy, ago(opened), false};
  };
  auto owner = [&](auto idle, auto vouched, bool busy = false) {
    return ConnectionState{ago(idle), busy, ago(vouched), true};
  };
  auto silent = [&](auto opened) {
    return ConnectionState{ago(opened), false, ago(opened), false, true};
  };
  constexpr Share kSilent = Share::Silent;
  constexpr Share kHeard = Share::Heard;
  struct Case {
    std::string_view what;
    Share room;
    std::vector<ConnectionState> open;
    std::optional<std::size_t> pick;
  };
  const std::vector<Case> cases = {
      {"nothing open", kHeard, {}, std::nullopt},
      {"the longest idle", kHeard, {stranger(2s, 9s), stranger(5s, 6s), stranger(3s, 9s)}, 1},
      {"idle before busy, however old",
       kHeard,
       {stranger(9s, 9s, true), stranger(2s, 2s), stranger(0s, 9s)},
       1},
      // Nobody idle long: a busy one open for a while goes before those still being set up...
      {"a settled busy one before the newcomers",
       kHeard,
       {stranger(10ms, 20ms), stranger(0s, 5s, true), stranger(0s, 30ms)},
       1},
      // ...but a young one with its first request in progress is kept; the stalest quiet goes.
      {"the stalest quiet one",
       kHeard,
       {stranger(10ms, 20ms), stranger(0s, 50ms, true), stranger(0s, 30ms)},
       0},
      {"all young and busy",
       kHeard,
       {stranger(0s, 50ms, true), stranger(0s, 20ms, true)},
       std::nullopt},
      {"a settled stranger before the owner", kHeard, {owner(9s, 9s), stranger(0s, 2s, true)}, 1},
      {"the owner's longest unverified",
       kHeard,
       {owner(1s, 5s), owner(9s, 7s), owner(0s, 8s, true)},
       1},
      {"all the owner's and busy",
       kHeard,
       {owner(0s, 9s, true), owner(0s, 8s, true)},
       std::nullopt},
      // The shares: a silent one never goes for a connection that has sent something, nor the
      // other way round, however old or idle.
      {"heard room: a silent one is never taken, however old",
       kHeard,
       {silent(9s), stranger(0s, 50ms, true), silent(5s)},
       std::nullopt},
      {"heard room: the idle stranger, not the older silent one",
       kHeard,
       {silent(9s), stranger(2s, 5s)},
       1},
      {"silent room: the silent one opened first",
       kSilent,
       {silent(3s), stranger(9s, 9s), silent(5s), silent(10ms)},
       2},
      {"silent room: never an idle stranger nor the owner's",
       kSilent,
       {stranger(9s, 9s), owner(9s, 9s)},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pickEviction(c.open, c.room, now), c.pick) << c.what;
  }
}

TEST(ConnectionTable, AtTheCapClosesAStrangerFirstAndRefusesWhenAllAreTheOwnersAndBusy) {
  ConnectionTable table(2, 2);
  std::vector<int> closed;
  // Each connection here has sent its first bytes.
  auto admit = [&](int id) {
    auto slot = table.admit();
    if (slot) {
      slot->setCloser([&closed, id] { closed.push_back(id); });
      EXPECT_TRUE(slot->hear()) << id;
    }
    return slot;
  };
  auto a = admit(1);
  auto b = admit(2);
  b->vouch();  // a request of b verified

  auto c = admit(3);
  ASSERT_TRUE(c);
  EXPECT_EQ(closed, std::vector<int>{1});
  // a is on its way out and is not picked twice; b has proved the key and has work out.
  b->setBusy(true);
  auto d = admit(4);
  ASSERT_TRUE(d);
  EXPECT_EQ(closed, (std::vector<int>{1, 3}));
  a.reset();  // the closes complete
  c.reset();
  EXPECT_EQ(table.open(), 2u);
  d->vouch();
  d->setBusy(true);
  auto refused = table.admit();
  ASSERT_TRUE(refused) << "a silent newcomer has a share of its own";
  EXPECT_FALSE(refused->hear()) << "every open connection is the owner's, with work out";
  EXPECT_EQ(closed, (std::vector<int>{1, 3}));
  refused.reset();
  b->setBusy(false);
  auto e = admit(5);
  ASSERT_TRUE(e);
  EXPECT_EQ(closed, (std::vector<int>{1, 3, 2}));
}

// Real sockets, so that the table can look for bytes waiting in them.
TEST(ConnectionTable, SilentOnesCompeteAmongThemselvesJudgedByTheBytesWaitingInTheirSockets) {
  struct Pair {
    int mine = -1;  // the agent's end
    int peer = -1;
    Pair() {
      int fds[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      mine = fds[0];
      peer = fds[1];
    }
    ~Pair() {
      ::close(mine);
      ::close(peer);
    }
    void send() { EXPECT_EQ(::write(peer, "\x16", 1), 1); }
  };
  ConnectionTable table(1, 2);
  std::vector<std::string> closed;
  std::vector<std::unique_ptr<Pair>> sockets;
  auto admit = [&](const std::string& name, bool sendFirst = false) {
    auto& pair = *sockets.emplace_back(std::make_unique<Pair>());
    if (sendFirst) {
      pair.send();
    }
    auto slot = table.admit(pair.mine);
    if (slot) {
      slot->setCloser([&closed, name] { closed.push_back(name); });
    }
    return std::pair{slot, &pair};
  };
  auto [heard, heardSocket] = admit("heard", true);  // its first bytes were there at once
  ASSERT_TRUE(heard);
  auto [a, aSocket] = admit("a");
  auto [b, bSocket] = admit("b");
  // b's first bytes arrive; the thread serving b has not read them yet.
  bSocket->send();
  auto [c, cSocket] = admit("c");
  ASSERT_TRUE(c);
  EXPECT_EQ(closed, std::vector<std::string>{"a"})
      << "the oldest silent one, not the idle connection that has spoken";
  auto [d, dSocket] = admit("d");
  ASSERT_TRUE(d);
  // b was next, but its bytes wait: it joins the heard share, where the older idle one makes room.
  EXPECT_EQ(closed, (std::vector<std::string>{"a", "heard"}));
  EXPECT_TRUE(b->hear()) << "b keeps its place once its bytes are read";
  EXPECT_EQ(closed, (std::vector<std::string>{"a", "heard"}));
  EXPECT_EQ(table.open(), 5u) << "two on their way out, b heard, c and d silent";
  a.reset();
  heard.reset();
  EXPECT_EQ(table.open(), 3u);
}

// pass returns nullopt for a line to hold back, and otherwise the number held back since the last
// line let through. The lines at 1 ms and 999 ms are held, so the one at exactly 1 s reports 2,
// and that resets the count to 0 for the line at 3 s.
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
    // 60 + 41 would be 101, so it is refused and must leave the held amount at 60; otherwise the
    // 40 on the next line, which fills the budget exactly, would not fit.
    EXPECT_FALSE(second.grow(41));
    EXPECT_TRUE(second.grow(40));
    EXPECT_EQ(budget.held(), 100u);
    // Moving a hold transfers its 60 without counting it twice. At the end of the block both the
    // moved-from and the new hold are destroyed, and the 60 must be given back just once for the
    // total to reach 0.
    BodyHold moved = std::move(first);
    EXPECT_EQ(budget.held(), 100u);
  }
  EXPECT_EQ(budget.held(), 0u);
  // A single request larger than the whole budget is refused even when nothing is held.
  EXPECT_FALSE(BodyHold(budget, 0).grow(101));
}

// A gate a handler waits at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    // Arrivals are counted and never taken off again, so waitForWaiters(n) asks whether n calls
    // have reached the gate so far, not how many are blocked now.
    ++waiting_;
    // Blocked handlers and the test share one condition variable, so notify_all is needed:
    // notify_one could wake a handler, which would go back to sleep, and leave the test waiting.
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    // The gate stays open once opened, so later calls to wait pass straight through.
    open_ = true;
    changed_.notify_all();
  }
  bool waitForWaiters(int n) {
    std::unique_lock lock(mutex_);
    // The wait gives up after ten seconds and returns false, so a handler that never arrives fails
    // the test instead of hanging it.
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
  EXPECT_TRUE(agent::testing::eventually([&] { return pool.queued() == 0; }, 10s));
  gate.open();
  EXPECT_TRUE(joined.get());
  EXPECT_EQ(ran.load(), 1) << "queued work is dropped on join; started work finishes";
}

TEST(WorkPool, TakesItsSourcesInTurnAndBoundsEachSourcesQueue) {
  Gate gate;
  // One worker, seven queue places in all and at most three for one source.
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
  // This task occupies the worker while the queues are filled. Once running it no longer counts
  // against a's three places, so three more of a's fit.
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
  // c has only one task waiting, so its own bound is not the reason: 3 of a, 2 of b, 1 of c and 1
  // without a source make the seven.
  EXPECT_FALSE(pool.post(task('c'), c)) << "the pool's queue is full";
  gate.open();
  ASSERT_TRUE(agent::testing::eventually([&] { return pool.queued() == 0; }));
  // An empty queue does not mean the last task has finished. join waits for it, so order can then
  // be read without the lock.
  pool.join(Clock::now() + 10s);
  // The first round takes one from each, with the null source counting as a source of its own: a,
  // b, c, -. The second round finds a and b, the third only a.
  EXPECT_EQ(order, "abc-aba");
}

TEST(WorkPool, StartsWorkersAsWorkArrivesAndEndsTheOnesLeftIdle) {
  Gate gate;
  // At most three workers, ten queue places in all and for each source, and workers that end after
  // 50 ms without work.
  WorkPool pool(WorkPool::Limits{3, 10, 10, 50ms});
  EXPECT_EQ(pool.threads(), 0u) << "no thread before any work";
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.post([&] { ++ran; }));
  ASSERT_TRUE(agent::testing::eventually([&] { return ran == 1; }));
  ASSERT_TRUE(pool.post([&] { ++ran; }));
  ASSERT_TRUE(agent::testing::eventually([&] { return ran == 2; }));
  EXPECT_EQ(pool.threads(), 1u) << "the idle worker takes the next task";

  // Four gated tasks meet three workers: three reach the gate and the fourth stays queued, which
  // the thread and queue counts below confirm.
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

// The lanes over a real request path whose slow routes (installed apps) wait at a gate, with a
// bearer check that takes "Bearer owner" for the owner's key.
struct LanesFixture {
  testing::TestApp app;
  Gate gate;
  std::atomic<int> slowRuns{0};
  std::function<void(const std::string& token)> onCheck;  // set before the first submit
  std::mutex logMutex;
  std::vector<std::string> accessLog;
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
    o.accessLogSink = [this](std::string_view line) {
      std::lock_guard lock(logMutex);
      accessLog.emplace_back(line);
    };
    o.quickRoutes = {RouteKind::RegisterR};
    o.ownerSlot = app.ctx->agentAuthKeySlot();
    o.bearerCheck = [this, slot = *o.ownerSlot](context::AgentCtx&, Request& r) {
      auto token = r.headers.get("Authorization").value_or("");
      if (onCheck) {
        onCheck(token);
      }
      if (token == "Bearer owner") {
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
                               std::optional<std::string> token = {}, GoneFlag gone = {},
                               const LaneClient& client = {},
                               std::optional<std::string> origin = {}) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    if (token) {
      r.headers.add("Authorization", *token);
    }
    if (origin) {
      r.headers.add("Origin", *origin);
    }
    splitRequestTarget(r);
    auto promise = std::make_shared<std::promise<Response>>();
    auto answer = promise->get_future();
    lanes->submit(std::move(r), client, std::move(gone),
                  [promise](Response response) { promise->set_value(std::move(response)); });
    return answer;
  }
};

// One worker in each lane and a single queue place for public and owner work, so one running and
// one waiting request fill a lane.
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
  auto refused = f.submit("GET", "/v0/apps/installed", std::nullopt, {}, {}, "https://app");
  ASSERT_EQ(refused.wait_for(0s), std::future_status::ready) << "a full queue answers at once";
  Response refusal = refused.get();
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
  Response strangerRefusal = stranger.get();
  EXPECT_EQ(strangerRefusal.status, 503u);
  EXPECT_EQ(strangerRefusal.headers.get("Access-Control-Allow-Origin"), "*");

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
  // The flag is set while the only public worker is held at the gate, so the queued request cannot
  // have started before its client is gone.
  gone->store(true);  // the client resets the stream while its work waits
  f.gate.open();
  EXPECT_EQ(running.get().status, 200u);
  // The future must still become ready for dropped work, but the handler count stays at the one
  // request that was running.
  ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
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
  ConnectionTable table(3, 3);
  auto ownerSlot = table.admit();
  auto xSlot = table.admit();
  auto ySlot = table.admit();
  for (auto* slot : {&ownerSlot, &xSlot, &ySlot}) {
    ASSERT_TRUE((*slot)->hear());
  }
  std::vector<int> closed;
  ownerSlot->setCloser([&] { closed.push_back(0); });
  xSlot->setCloser([&] { closed.push_back(1); });
  ySlot->setCloser([&] { closed.push_back(2); });
  LaneClient owner(ownerSlot), x(xSlot), y(ySlot);

  std::vector<std::future<Response>> flood;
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
}  // namespace agent::http
