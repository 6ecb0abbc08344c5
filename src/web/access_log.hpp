#pragma once
// The access log's forms: what it records of an exchange, the Apache combined line, the detailed
// block with its reason phrases, and the rate limit on the lines of refusals.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace agent::web {

// What the access log knows of one exchange. Only these fields are ever written: no other
// request header (never "Authorization") and no request body.
struct AccessRecord {
  std::string clientAddress;
  std::string method;  // as received
  std::string target;  // the raw path with its query string
  std::string httpVersion;
  std::string accept;
  std::string referer;
  std::string userAgent;
  std::size_t requestBodyBytes = 0;
  unsigned status = 0;
  std::optional<std::size_t> responseBytes;
  std::chrono::nanoseconds elapsed{0};
};

// The client address: with `ipFromHeader` the first header named "x-real-ip" or "x-forwarded-for"
// (in header order, names without regard to case), whole; otherwise, or without either header,
// the connection's peer address.
std::string clientAddress(const http::Request& request, bool ipFromHeader);

// The Apache combined log line, ending in a line feed.
std::string apacheLogLine(const AccessRecord& record, std::string_view timeStamp);
// The detailed development block (several lines, with terminal colours). It shows the size of the
// request body, never its bytes: bodies carry the product key and app configurations.
std::string detailedLogBlock(const AccessRecord& record);

std::string_view reasonPhrase(unsigned status);

// Access-log lines of refused requests (503 before their work began: a lane's queue or the body
// budget full) written in any one second at most. Under a flood the refusals beyond it are
// counted instead, and the count goes out in one line once that second is over: the log costs
// at most this many lines and one count a second, whatever the flood's rate.
inline constexpr unsigned kRefusalLinesPerSecond = 20;

// The rate limit on refusal lines; safe for concurrent use. The seconds are windows that begin
// with the first refusal after the last window ended.
class RefusalLogLimit {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLogLimit(unsigned perSecond = kRefusalLinesPerSecond) : perSecond_(perSecond) {}

  // True when the line of a refusal at `now` is to be written; false when it is counted instead.
  bool admit(Clock::time_point now);
  // The refusals counted and not yet reported, once their window is over at `now` (then the
  // count starts again from zero); zero otherwise.
  std::uint64_t takeUnwritten(Clock::time_point now);
  // A cheap look, for the common path: some refusals are counted and not yet reported.
  bool hasUnwritten() const { return unwritten_.load(std::memory_order_relaxed) != 0; }

 private:
  const unsigned perSecond_;
  std::mutex mutex_;
  Clock::time_point windowEnd_{};
  unsigned written_ = 0;  // lines written in the current window
  std::atomic<std::uint64_t> unwritten_{0};
};

}  // namespace agent::web
