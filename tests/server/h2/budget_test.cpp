// The header and answer budgets of an HTTP/2 connection, against nghttp2's client side in memory:
// which streams are refused, which answers lose their body, and that every byte goes back.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/h2/connection.hpp"
#include "server/h2/memory_peer.hpp"

namespace agent::server::h2 {
namespace {

ConnectionOptions withBudgets(std::size_t headers, std::size_t answers, int* full) {
  ConnectionOptions o;
  o.headerBudget = std::make_shared<ByteBudget>(headers);
  o.answerBudget = std::make_shared<ByteBudget>(answers);
  o.onBudgetFull = [full] { ++*full; };
  return o;
}

TEST(H2Budgets, HeadersOverTheBudgetAreRefusedButAConnectionsFirstModestStreamAlwaysRuns) {
  int full = 0;
  ConnectionOptions options = withBudgets(64 * 1024, 1 << 20, &full);
  const auto budget = options.headerBudget;
  auto flood = std::make_unique<Served>(options);
  Peer flooder;
  const std::int32_t first = flooder.open(30000, false);
  const std::int32_t second = flooder.open(30000, false);
  const std::int32_t third = flooder.open(30000, false);
  flooder.pump(flood->connection);
  EXPECT_EQ(flooder.got[first].reset, 0u);
  EXPECT_EQ(flooder.got[second].reset, 0u);
  EXPECT_EQ(flooder.got[third].reset, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_GT(full, 0);
  EXPECT_LE(budget->held(), 64u * 1024);

  // A fresh connection's request (like the owner's) gets through on the floor, and its bytes go
  // back once it is answered; a second stream of it beyond the floor is refused.
  Served owner(options);
  Peer client;
  const std::int32_t probe = client.open(2000);
  const std::int32_t more = client.open(20000, false);
  client.pump(owner.connection);
  ASSERT_EQ(owner.requests, std::vector<std::int32_t>{probe});
  EXPECT_EQ(client.got[more].reset, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  const std::size_t flooding = budget->held() - owner.connection.heldHeaderBytes();
  owner.connection.respond(probe, http::Response{});
  client.pump(owner.connection);
  EXPECT_EQ(client.got[probe].status, 200);
  EXPECT_EQ(owner.connection.heldHeaderBytes(), 0u);
  EXPECT_EQ(budget->held(), flooding);

  // The flood's bytes go back when its streams are reset, and when its connection goes.
  flooder.cancel(first);
  flooder.pump(flood->connection);
  EXPECT_LT(budget->held(), flooding);
  flood.reset();
  EXPECT_EQ(budget->held(), 0u);
}

TEST(H2Budgets, OneConnectionsHeadersAreBoundedButAStreamAloneMayUseTheWholeFieldLimit) {
  ConnectionOptions options;
  options.maxConnectionHeaderBytes = 40000;
  Served served(options);
  Peer client;
  const std::int32_t alone = client.open(60000, false);
  const std::int32_t second = client.open(100, false);
  client.pump(served.connection);
  EXPECT_EQ(client.got[alone].reset, 0u);
  EXPECT_EQ(client.got[second].reset, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  client.cancel(alone);
  client.pump(served.connection);
  EXPECT_EQ(served.connection.heldHeaderBytes(), 0u);
}

TEST(H2Budgets, AnswersAPeerDoesNotTakeAreBoundedAndTheRestLoseTheirBodyNotTheirFields) {
  int full = 0;
  ConnectionOptions options = withBudgets(1 << 20, 100 * 1024, &full);
  const auto budget = options.answerBudget;
  Served served(options);
  Peer client(0);  // takes no answer body until it opens its windows
  const std::int32_t a = client.open(0);
  const std::int32_t b = client.open(0);
  client.pump(served.connection);
  ASSERT_EQ(served.requests.size(), 2u);
  auto answer = [] {
    http::Response r;
    r.headers.set("Content-Type", "application/json");
    r.headers.set("Access-Control-Allow-Origin", "*");
    r.body = std::string(60000, 'x');
    return r;
  };
  served.connection.respond(a, answer());
  EXPECT_TRUE(served.connection.handOutMore());
  served.connection.respond(b, answer());
  client.pump(served.connection);
  EXPECT_GT(full, 0);
  EXPECT_EQ(client.got[b].status, 503);
  EXPECT_EQ(client.got[b].headers["access-control-allow-origin"], "*");
  EXPECT_EQ(client.got[b].headers["content-length"], "0");
  EXPECT_TRUE(client.got[b].body.empty());
  EXPECT_LE(budget->held(), 100u * 1024);
  // The first answer waits for the peer, which gets no more work handed out meanwhile.
  EXPECT_EQ(client.got[a].status, 200);
  EXPECT_FALSE(client.got[a].closed);
  EXPECT_FALSE(served.connection.handOutMore());

  client.openWindows();
  client.pump(served.connection);
  EXPECT_EQ(client.got[a].body, std::string(60000, 'x'));
  EXPECT_TRUE(client.got[a].closed);
  EXPECT_EQ(served.connection.heldAnswerBytes(), 0u);
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_TRUE(served.connection.handOutMore());
}

}  // namespace
}  // namespace agent::server::h2
