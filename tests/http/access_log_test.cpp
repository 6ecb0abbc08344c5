// The detailed access-log block's own text: its lines and the elapsed time as printf shows it.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "http/middleware.hpp"

namespace agent::http {
namespace {

// The expected text comes from the C library: the nanoseconds become a double count of seconds,
// printed with six decimals. An exact half such as 2'500 ns therefore rounds by the double nearest
// to 0.0000025, and the block's text has to agree with that. Even the largest nanosecond count
// needs ten digits before the point, well within 64 characters.
std::string printfElapsed(std::chrono::nanoseconds elapsed) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6fs", std::chrono::duration<double>(elapsed).count());
  return text;
}

// Cuts the block from its status line to the end. A block without that line gives an empty string,
// so the comparison fails with readable text instead of substr throwing on npos.
std::string statusLine(const std::string& block) {
  auto at = block.find("  Status: ");
  return at == std::string::npos ? std::string() : block.substr(at);
}

TEST(DetailedLogBlock, ShowsPathParamsAcceptBodySizeAndStatus) {
  AccessRecord r;
  r.method = "POST";
  // The empty parameter between the two ampersands must vanish, %41 must show as A, and b must
  // stay ahead of a, in the order of the query.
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
  // The fixed seed repeats the same durations on every run with one library, so a failure can be
  // reproduced. The range runs from zero to five seconds inclusive.
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::int64_t> spread(0, 5'000'000'000);
  for (int i = 0; i < 20'000; ++i) {
    AccessRecord r;
    r.status = 200;
    r.elapsed = nanoseconds(spread(random));
    // ASSERT ends the test at the first mismatch, where EXPECT could print thousands.
    ASSERT_EQ(statusLine(detailedLogBlock(r)),
              "  Status: \x1b[32m200 OK\x1b[0m " + printfElapsed(r.elapsed) + "\n")
        << r.elapsed.count();
  }
}

}  // namespace
}  // namespace agent::http
