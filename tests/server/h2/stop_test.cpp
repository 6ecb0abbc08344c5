// The stop of an HTTP/2 connection, against nghttp2's client side in memory: every stream ends
// answered or refused (REFUSED_STREAM, which tells the client it may send it again), none is left
// open, and every byte held for them goes back.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <memory>

#include "server/h2/connection.hpp"
#include "server/h2/memory_peer.hpp"

namespace agent::server::h2 {
namespace {

TEST(H2Stop, StreamsNotHandedOutAreRefusedAndTheOthersAnsweredOrRefusedAsTheirWorkEnds) {
  ConnectionOptions options;
  options.headerBudget = std::make_shared<ByteBudget>(1 << 20);
  options.answerBudget = std::make_shared<ByteBudget>(1 << 20);
  const auto headers = options.headerBudget;
  const auto answers = options.answerBudget;
  Served served(options);
  Peer peer;
  const std::int32_t ran = peer.open(0);                // its work ends after the stop: answered
  const std::int32_t dropped = peer.open(0);            // its work never starts: refused
  const std::int32_t arriving = peer.open(100, false);  // its body has not ended: refused
  peer.pump(served.connection);
  ASSERT_EQ(served.requests, (std::vector<std::int32_t>{ran, dropped}));

  served.connection.stop();
  peer.pump(served.connection);
  ASSERT_TRUE(peer.goAwayLastStream);
  EXPECT_EQ(*peer.goAwayLastStream, arriving);
  EXPECT_EQ(peer.got[arriving].reset, NGHTTP2_REFUSED_STREAM);
  EXPECT_FALSE(peer.got[ran].closed);
  EXPECT_FALSE(served.connection.finished()) << "two streams are still out";

  http::Response answer;
  answer.body = "listed";
  served.connection.respond(ran, std::move(answer));
  served.connection.refuseUnstarted(dropped);
  peer.pump(served.connection);
  EXPECT_EQ(peer.got[ran].status, 200);
  EXPECT_EQ(peer.got[ran].body, "listed");
  EXPECT_EQ(peer.got[ran].reset, 0u);
  EXPECT_EQ(peer.got[dropped].reset, NGHTTP2_REFUSED_STREAM);
  for (std::int32_t id : {ran, dropped, arriving}) {
    EXPECT_TRUE(peer.got[id].closed) << id;
  }
  EXPECT_EQ(served.requests.size(), 2u) << "nothing more was handed out";
  EXPECT_TRUE(served.connection.finished());
  EXPECT_EQ(served.connection.pendingRequests(), 0u);
  EXPECT_EQ(headers->held(), 0u);
  EXPECT_EQ(answers->held(), 0u);
}

TEST(H2Stop, ARefusedStreamIsOnlyThatStreamAndOneResetMeanwhileIsIgnored) {
  Served served(ConnectionOptions{});
  Peer peer;
  const std::int32_t refused = peer.open(0);
  const std::int32_t cancelled = peer.open(0);
  const std::int32_t next = peer.open(0);
  peer.pump(served.connection);
  peer.cancel(cancelled);
  peer.pump(served.connection);
  // Before any stop: a request whose work was dropped is refused, its neighbours go on.
  served.connection.refuseUnstarted(refused);
  served.connection.refuseUnstarted(cancelled);
  served.connection.respond(next, http::Response{});
  peer.pump(served.connection);
  EXPECT_EQ(peer.got[refused].reset, NGHTTP2_REFUSED_STREAM);
  EXPECT_EQ(peer.got[cancelled].reset, NGHTTP2_CANCEL);
  EXPECT_EQ(peer.got[next].status, 200);
  EXPECT_FALSE(peer.goAwayLastStream);
  EXPECT_EQ(served.connection.pendingRequests(), 0u);
  EXPECT_FALSE(served.connection.finished()) << "the connection goes on";
}

}  // namespace
}  // namespace agent::server::h2
