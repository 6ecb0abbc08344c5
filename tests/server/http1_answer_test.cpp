// What an HTTP/1.1 answer holds of the answer budget it shares with HTTP/2: its bytes until the
// peer takes them, and a 503 without the body when a stranger's answer does not fit.
#include "server/http1_answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::server {
namespace {

constexpr std::size_t kRecord = 200 * 1024;  // a large public record

http::Response record(std::size_t size) {
  http::Response r;
  r.headers.set("Content-Type", http::kJsonContentType);
  r.headers.set("Access-Control-Allow-Origin", "*");
  http::stampServerAndDate(r.headers);
  r.body = std::string(size, 'r');
  return r;
}

// Everything the answer would write, as the session writes it.
std::string drain(Http1Answer& answer) {
  std::string all;
  while (!answer.rest().empty()) {
    std::string_view part = answer.rest().substr(0, 1000);
    all += part;
    answer.wrote(part.size());
  }
  return all;
}

TEST(Http1Answer, CountsItsUnsentBytesAndRefusesAStrangersBodyOverTheBudget) {
  struct Case {
    const char* what;
    std::size_t othersHold;  // of the budget, held by other connections
    std::size_t body;
    bool head;
    bool owner;
    bool whole;  // the answer goes out with its body
  };
  const std::size_t cap = kMaxHeldAnswerBytes;
  const std::vector<Case> cases = {
      {"room in the budget", 0, kRecord, false, false, true},
      {"a full budget, a stranger's record", cap - 1000, kRecord, false, false, false},
      {"a full budget, within the floor", cap, kBudgetFloorBytes / 2, false, false, true},
      {"a full budget, the owner's record", cap, kRecord, false, true, true},
      {"a full budget, HEAD sends no body", cap, kRecord, true, false, true},
  };
  for (const auto& c : cases) {
    auto budget = std::make_shared<ByteBudget>(cap);
    ByteHold others(*budget, 0);
    others.growOver(c.othersHold);
    Http1Answer answer(budget);
    EXPECT_EQ(answer.prepare(record(c.body), Http1Framing{c.head, true}, c.owner), c.whole)
        << c.what;
    ASSERT_EQ(answer.message(), nullptr) << c.what;
    const std::size_t size = answer.held();
    EXPECT_EQ(budget->held(), c.othersHold + size) << c.what;
    std::string sent(answer.rest().substr(0, 100));
    answer.wrote(100);
    EXPECT_EQ(answer.held(), size - 100) << c.what;
    sent += drain(answer);
    EXPECT_EQ(sent.size(), size) << c.what << ": every byte not yet written counts";
    answer.finish();
    EXPECT_EQ(answer.held(), 0u) << c.what;
    EXPECT_EQ(budget->held(), c.othersHold) << c.what;
    if (c.whole) {
      EXPECT_EQ(sent.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.what;
      EXPECT_EQ(sent.size() - sent.find("\r\n\r\n") - 4, c.head ? 0 : c.body) << c.what;
    } else {
      // As HTTP/2 answers over the budget: 503, its fields kept, no body, retry in a second.
      EXPECT_EQ(sent.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << c.what;
      EXPECT_NE(sent.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << c.what;
      EXPECT_NE(sent.find("Retry-After: 1\r\n"), std::string::npos) << c.what;
      EXPECT_EQ(sent.find("Content-Type"), std::string::npos) << c.what;
      EXPECT_NE(sent.find("Content-Length: 0\r\n\r\n"), std::string::npos) << c.what;
      EXPECT_EQ(sent.find("rrr"), std::string::npos) << c.what;
    }
  }
}

TEST(Http1Answer, AnAnswerLeftUnwrittenOrForTheSerializerGivesItsBytesBackWhenOver) {
  auto budget = std::make_shared<ByteBudget>(kMaxHeldAnswerBytes);
  {
    Http1Answer answer(budget);
    ASSERT_TRUE(answer.prepare(record(kRecord), Http1Framing{false, true}, false));
    answer.wrote(10);
    answer.finish();  // the write failed: the peer went away
    EXPECT_EQ(budget->held(), 0u);
    // A field given twice leaves the answer to Beast's serializer: its body counts all the same.
    http::Response twice = record(kRecord);
    twice.headers.add("Set-Cookie", "a=1");
    twice.headers.add("Set-Cookie", "b=2");
    ASSERT_TRUE(answer.prepare(std::move(twice), Http1Framing{false, true}, false));
    ASSERT_NE(answer.message(), nullptr);
    EXPECT_EQ(answer.message()->body().size(), kRecord);
    EXPECT_EQ(budget->held(), kRecord);
    answer.finish();
    EXPECT_EQ(budget->held(), 0u);
    ASSERT_TRUE(answer.prepare(record(kRecord), Http1Framing{false, true}, false));
  }
  EXPECT_EQ(budget->held(), 0u) << "a session that goes gives back what its answer held";
}

}  // namespace
}  // namespace agent::server
