// The detailed access-log block's own text: its lines and the elapsed time as printf shows it;
// the peer address as both transports write it; the rate limit on the lines of refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "http/peer_address.hpp"
#include "web/access_log.hpp"

namespace agent::web {
namespace {

std::string printfElapsed(std::chrono::nanoseconds elapsed) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6fs", std::chrono::duration<double>(elapsed).count());
  return text;
}

std::string statusLine(const std::string& block) {
  auto at = block.find("  Status: ");
  return at == std::string::npos ? std::string() : block.substr(at);
}

TEST(DetailedLogBlock, ShowsPathParamsAcceptBodySizeAndStatus) {
  AccessRecord r;
  r.method = "POST";
  r.target = "/v0/apps/x/config?b=2&&a=%41";
  r.accept = "application/json";
  r.requestBodyBytes = 12;
  r.status = 404;
  r.elapsed = std::chrono::microseconds(1500);
  EXPECT_EQ(detailedLogBlock(r),
            "\x1b[1mPOST /v0/apps/x/config\x1b[0m\n"
            "  Params: [(\"b\",\"2\"),(\"a\",\"A\")]\n"
            "  Accept: application/json\n"
            "  Request Body: 12 bytes, not logged\n"
            "  Status: \x1b[31m404 Not Found\x1b[0m 0.001500s\n");
  r.method = "GET";
  r.target = "/version?&";  // a query without a parameter: no Params line
  r.requestBodyBytes = 0;
  r.status = 301;
  r.accept.clear();
  EXPECT_EQ(detailedLogBlock(r),
            "\x1b[1mGET /version\x1b[0m\n"
            "  Accept: \n"
            "  Status: \x1b[33m301 Moved Permanently\x1b[0m 0.001500s\n");
}

TEST(DetailedLogBlock, ElapsedTimeReadsAsPrintfRoundsIt) {
  using std::chrono::nanoseconds;
  // Around the rounding step of a microsecond, exact halves, carries into the seconds, and
  // durations past where integer rounding is exact.
  for (std::int64_t ns : {0LL,
                          1LL,
                          499LL,
                          500LL,
                          501LL,
                          1'499LL,
                          1'500LL,
                          1'501LL,
                          2'500LL,
                          999'499LL,
                          999'500LL,
                          999'999'499LL,
                          999'999'500LL,
                          999'999'501LL,
                          1'000'000'000LL,
                          1'234'567'890LL,
                          86'400'000'000'500LL,
                          999'999'999'999'999LL,
                          1'000'000'000'000'000LL,
                          1'000'000'000'000'500LL,
                          -1LL}) {
    AccessRecord r;
    r.status = 200;
    r.elapsed = nanoseconds(ns);
    EXPECT_EQ(statusLine(detailedLogBlock(r)),
              "  Status: \x1b[32m200 OK\x1b[0m " + printfElapsed(r.elapsed) + "\n")
        << ns;
  }
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::int64_t> spread(0, 5'000'000'000);
  for (int i = 0; i < 20'000; ++i) {
    AccessRecord r;
    r.status = 200;
    r.elapsed = nanoseconds(spread(random));
    ASSERT_EQ(statusLine(detailedLogBlock(r)),
              "  Status: \x1b[32m200 OK\x1b[0m " + printfElapsed(r.elapsed) + "\n")
        << r.elapsed.count();
  }
}

TEST(PeerAddressText, AnIpv4ClientReadsTheSameOverAnIpv6Socket) {
  struct Case {
    const char* address;
    const char* text;
  };
  for (const Case& c : {
           Case{"192.0.2.7", "192.0.2.7"},
           Case{"::ffff:192.0.2.7", "192.0.2.7"},
           Case{"::ffff:127.0.0.1", "127.0.0.1"},
           Case{"::ffff:0.0.0.0", "0.0.0.0"},
           Case{"::1", "::1"},
           Case{"2001:db8::ffff:c000:207", "2001:db8::ffff:c000:207"},
           Case{"::ffff:0:c000:207", "::ffff:0:c000:207"},  // IPv4-translated, not mapped
           Case{"fe80::1", "fe80::1"},
       }) {
    EXPECT_EQ(http::peerAddressText(boost::asio::ip::make_address(c.address)), c.text) << c.address;
  }
}

TEST(RefusalLogLimit, WritesAtMostItsLinesASecondAndCountsTheRestOnce) {
  using Clock = RefusalLogLimit::Clock;
  using namespace std::chrono_literals;
  const Clock::time_point t0 = Clock::now();
  RefusalLogLimit limit(3);
  int written = 0;
  for (int i = 0; i < 10; ++i) {
    written += limit.admit(t0 + i * 10ms) ? 1 : 0;
  }
  EXPECT_EQ(written, 3);
  EXPECT_TRUE(limit.hasUnwritten());
  EXPECT_EQ(limit.takeUnwritten(t0 + 999ms), 0u) << "not before the window is over";
  EXPECT_EQ(limit.takeUnwritten(t0 + 1s), 7u);
  EXPECT_EQ(limit.takeUnwritten(t0 + 1s), 0u) << "reported once";
  EXPECT_FALSE(limit.hasUnwritten());

  // The next window begins with the next refusal, whenever it comes.
  const Clock::time_point t1 = t0 + 5s;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(limit.admit(t1 + i * 100ms), i < 3) << i;
  }
  // As the pipeline does: the count first, then the new window's first line.
  EXPECT_EQ(limit.takeUnwritten(t1 + 1s), 2u);
  EXPECT_TRUE(limit.admit(t1 + 1s));
  EXPECT_FALSE(limit.hasUnwritten());
}

}  // namespace
}  // namespace agent::web
