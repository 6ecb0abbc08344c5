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

#include "server/byte_budgets.hpp"
#include "server/connection_table.hpp"
#include "server/http1_framing.hpp"
#include "server/https_server.hpp"
#include "support/eventually.hpp"
#include "support/fake_control.hpp"

namespace agent::server {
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
    return ConnectionState{ago(idle), busy, ago(opened), {}, false};
  };
  auto owner = [&](auto idle, auto vouched, bool busy = false) {
    return ConnectionState{ago(idle), busy, ago(vouched), ago(vouched), true};
  };
  auto silent = [&](auto opened) {
    return ConnectionState{ago(opened), false, ago(opened), {}, false, true};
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
  std::vector<std::shared_ptr<FakeControl>> controls;
  // Each connection here has sent its first bytes.
  auto admit = [&](int id) {
    auto slot = table.admit();
    if (slot) {
      slot->setControl(controls.emplace_back(
          std::make_shared<FakeControl>([&closed, id] { closed.push_back(id); })));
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

TEST(ConnectionTable, StopReachesEveryConnectionAndOneThatHandsOverLaterAndAdmitsNoMore) {
  ConnectionTable table(4, 4);
  auto a = table.admit();
  auto b = table.admit();
  auto before = std::make_shared<FakeControl>();
  a->setControl(before);
  table.stopAll();
  EXPECT_EQ(before->stops, 1);
  EXPECT_FALSE(table.admit()) << "a connection accepted as the stop began is not served";
  // b had not started, or hands over to an HTTP/2 session only now: told at once.
  auto later = std::make_shared<FakeControl>();
  b->setControl(later);
  EXPECT_EQ(later->stops, 1);
  table.forceCloseAll();
  EXPECT_EQ(before->forceCloses, 1);
  EXPECT_EQ(later->forceCloses, 1);
  before.reset();  // a control that has gone is passed over
  table.forceCloseAll();
  EXPECT_EQ(later->forceCloses, 2);
}

TEST(ConnectionTable, ReclaimClosesTheLongestIdleStrangerHoldingBudgetOnceAnInterval) {
  ConnectionTable table(4, 4);
  const auto now = std::chrono::steady_clock::now();
  struct Entry {
    std::shared_ptr<ConnectionSlot> slot;
    std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  };
  std::vector<Entry> open(4);
  for (auto& e : open) {
    e.slot = table.admit();
    ASSERT_TRUE(e.slot->hear());
    e.slot->setControl(e.control);
  }
  open[0].control->idleSince = now - kEvictableIdle - 2s;
  open[1].control->idleSince = now - kEvictableIdle - 5s;  // the longest idle
  open[2].control->idleSince = now;                        // not idle long enough
  // open[3] holds nothing of the budgets (or has proved an owner key).
  table.reclaim(now);
  table.reclaim(now + kReclaimInterval - 1ms);  // within the interval: nothing more
  EXPECT_EQ(open[1].control->evictions, 1);
  for (auto i : {0, 2, 3}) {
    EXPECT_EQ(open[i].control->evictions, 0) << i;
  }
  open[1].control->idleSince.reset();  // on its way out
  table.reclaim(now + kReclaimInterval);
  EXPECT_EQ(open[0].control->evictions, 1);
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
  std::vector<std::shared_ptr<FakeControl>> controls;
  std::vector<std::unique_ptr<Pair>> sockets;
  auto admit = [&](const std::string& name, bool sendFirst = false) {
    auto& pair = *sockets.emplace_back(std::make_unique<Pair>());
    if (sendFirst) {
      pair.send();
    }
    auto slot = table.admit(pair.mine);
    if (slot) {
      slot->setControl(controls.emplace_back(
          std::make_shared<FakeControl>([&closed, name] { closed.push_back(name); })));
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

TEST(LineThrottle, OneLineASecondCountingTheOnesHeldBack) {
  LineThrottle throttle(1s);
  auto t0 = Clock::now();
  EXPECT_EQ(throttle.pass(t0), 0u);
  EXPECT_EQ(throttle.pass(t0 + 1ms), std::nullopt);
  EXPECT_EQ(throttle.pass(t0 + 999ms), std::nullopt);
  EXPECT_EQ(throttle.pass(t0 + 1s), 2u);
  EXPECT_EQ(throttle.pass(t0 + 3s), 0u);
}

TEST(ByteBudget, RefusesWhatWouldGoOverAndTakesBackWhatIsReleased) {
  ByteBudget budget(100);
  {
    ByteHold first(budget, 0);
    EXPECT_TRUE(first.grow(60));
    ByteHold second(budget, 0);
    EXPECT_FALSE(second.grow(41));
    EXPECT_TRUE(second.grow(40));
    EXPECT_EQ(budget.held(), 100u);
    ByteHold moved = std::move(first);
    EXPECT_EQ(budget.held(), 100u);
  }
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_FALSE(ByteHold(budget, 0).grow(101));
}

// A gate a handler waits at until the test opens it.
}  // namespace
}  // namespace agent::server
