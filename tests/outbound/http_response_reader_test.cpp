#include "outbound/http_response_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace agent::outbound {
namespace {

const std::string kHead200 = "HTTP/1.1 200 OK\r\n";

struct Case {
  std::string name;
  std::string bytes;
  bool endOfStream;
  std::optional<int> status;        // reported head
  std::optional<std::string> body;  // a complete answer with this body; nothing for a failure
  std::string failure = {};         // part of the failure text
};

// Every case is read whole, one byte at a time and in 7-byte pieces, with the same outcome.
TEST(HttpResponseReader, FramingsBoundsAndFailures) {
  const std::string chunkLine(kMaxResponseHeadBytes + 10, 'a');
  const std::string bigHead = kHead200 + "X-Big: " + std::string(kMaxResponseHeadBytes, 'x') +
                              "\r\nContent-Length: 0\r\n\r\n";
  const std::vector<Case> cases{
      {"length", kHead200 + "Content-Length: 5\r\n\r\nhelloEXTRA", false, 200, "hello"},
      {"chunked",
       kHead200 +
           "Transfer-Encoding: chunked\r\n\r\n4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nT: x\r\n\r\n",
       false, 200, "Wikipedia"},
      {"until close", "HTTP/1.0 200 OK\r\n\r\n{\"a\":1}", true, 200, "{\"a\":1}"},
      {"until close, not yet ended", "HTTP/1.0 200 OK\r\n\r\nabc", false, 200, std::nullopt},
      {"no body for 204 and 304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", false,
       304, ""},
      {"interim answers skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\n\r\n" + kHead200 +
           "Content-Length: 2\r\n\r\nok",
       false, 200, "ok"},
      {"error status with body", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnop", false,
       404, "nop"},
      {"body exactly at the limit", kHead200 + "Content-Length: 10\r\n\r\n0123456789", false, 200,
       "0123456789"},
      {"declared length over the limit", kHead200 + "Content-Length: 11\r\n\r\n01234567890", false,
       std::nullopt, std::nullopt, "larger than 10 bytes"},
      {"chunked body over the limit",
       kHead200 + "Transfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n67890\r\n0\r\n\r\n", false,
       200, std::nullopt, "larger than 10 bytes"},
      {"close-delimited body over the limit", "HTTP/1.0 200 OK\r\n\r\n01234567890", true, 200,
       std::nullopt, "larger than 10 bytes"},
      {"head over its bound", bigHead, false, std::nullopt, std::nullopt, "head is larger"},
      {"endless chunk line", kHead200 + "Transfer-Encoding: chunked\r\n\r\n1;" + chunkLine, false,
       200, std::nullopt, "longer than"},
      {"cut short in the body", kHead200 + "Content-Length: 5\r\n\r\nhel", true, 200, std::nullopt,
       "ended before the answer was complete"},
      {"cut short in a chunk", kHead200 + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", true, 200,
       std::nullopt, "ended before"},
      {"cut short in the head", "HTTP/1.1 200 OK\r\nContent-Le", true, std::nullopt, std::nullopt,
       "ended before"},
      {"nothing at all", "", true, std::nullopt, std::nullopt, "without an answer"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, std::nullopt, std::nullopt, "malformed"},
      {"bad chunk size", kHead200 + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, 200,
       std::nullopt, "malformed"},
      {"two lengths", kHead200 + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
       std::nullopt, std::nullopt, "malformed"},
      {"status below 100", "HTTP/1.1 000 OK\r\nContent-Length: 0\r\n\r\n", false, std::nullopt,
       std::nullopt, "status 0"},
      {"protocol switch", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, std::nullopt,
       std::nullopt, "switched protocols"},
      {"too many interim answers",
       [] {
         std::string s;
         for (int i = 0; i <= kMaxInterimResponses; ++i) {
           s += "HTTP/1.1 100 Continue\r\n\r\n";
         }
         return s + kHead200 + "Content-Length: 0\r\n\r\n";
       }(),
       false, std::nullopt, std::nullopt, "interim answers"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {c.bytes.size() + 1, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      ReadResponse r = readHttpResponse(c.bytes, 10, piece, c.endOfStream);
      EXPECT_EQ(r.status, c.status);
      if (c.body) {
        EXPECT_TRUE(r.done);
        EXPECT_FALSE(r.failure) << *r.failure;
        EXPECT_EQ(r.body, *c.body);
      } else {
        EXPECT_FALSE(r.done);
        if (!c.failure.empty()) {
          ASSERT_TRUE(r.failure);
          EXPECT_NE(r.failure->find(c.failure), std::string::npos) << *r.failure;
        }
        EXPECT_LE(r.body.size(), 10u);
      }
    }
  }
}

TEST(HttpResponseReader, ConnectionIsReusableOnlyAfterAFramedKeptAnswer) {
  struct Reuse {
    std::string bytes;
    bool endOfStream;
    bool reusable;
  };
  for (const Reuse& c : {
           Reuse{kHead200 + "Content-Length: 2\r\n\r\nok", false, true},
           Reuse{kHead200 + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, true},
           Reuse{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, true},
           Reuse{kHead200 + "Connection: close\r\nContent-Length: 2\r\n\r\nok", false, false},
           Reuse{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false},
           Reuse{"HTTP/1.0 200 OK\r\n\r\nok", true, false},
           Reuse{kHead200 + "Content-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n", false, false},
       }) {
    ReadResponse r = readHttpResponse(c.bytes, std::nullopt, c.bytes.size(), c.endOfStream);
    EXPECT_TRUE(r.done) << c.bytes;
    EXPECT_EQ(r.reusable, c.reusable) << c.bytes;
  }
}

TEST(HttpResponseReader, StreamsTheBodyWithoutALimitAndReportsTheHeadFirst) {
  std::string body(1 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>(i * 31);
  }
  std::string bytes =
      kHead200 + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  HttpResponseReader reader(std::nullopt);
  std::vector<std::string> events;
  std::string got;
  std::size_t largestRun = 0;
  ResponseEvents on{[&](int status) { events.push_back("head " + std::to_string(status)); },
                    [&](std::string_view run) {
                      if (events.back() != "body") {
                        events.push_back("body");
                      }
                      largestRun = std::max(largestRun, run.size());
                      got.append(run);
                    }};
  for (std::size_t at = 0; at < bytes.size(); at += 16384) {
    reader.feed(std::string_view(bytes).substr(at, 16384), on);
  }
  EXPECT_TRUE(reader.done());
  EXPECT_EQ(events, (std::vector<std::string>{"head 200", "body"}));
  EXPECT_EQ(got, body);
  EXPECT_LE(largestRun, 16384u);  // never more than one read's worth held at once
}

}  // namespace
}  // namespace agent::outbound
