#pragma once
// The HTTPS server and its life cycle: binds, accepts within the connection cap (making room by
// closing a connection that has not proved an owner key) and hands each connection to its
// TlsHandshake, pauses accepting while the process is out of descriptors, runs the I/O threads
// (IoThreads) and the work lanes, trims memory once idle, and stops cooperatively.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "lanes/request_sink.hpp"
#include "server/server_options.hpp"

namespace agent::server {

// Accepting stops for this long when the process (or system) is out of descriptors, instead of
// failing again at once.
inline constexpr std::chrono::milliseconds kAcceptPause{100};
// At most one line per this much time about accept failures.
inline constexpr std::chrono::seconds kAcceptErrorLogInterval{1};
// On stop, streams and handlers in progress get this long to finish.
inline constexpr std::chrono::seconds kStopGrace{5};
// Then work not yet started is dropped, and work still running gets this much longer: the agent
// ends the tool runs that hold it when the grace is over, and their answers are written too.
inline constexpr std::chrono::milliseconds kStopEndedWorkWait{2500};
// Answers given once the work has ended get this long to be written; then every connection left
// is cut.
inline constexpr std::chrono::milliseconds kStopFlushWait{250};

// Lets one line through per interval and counts the ones held back in between.
class LineThrottle {
 public:
  explicit LineThrottle(std::chrono::steady_clock::duration interval) : interval_(interval) {}
  // When a line may go out at `now`: how many were held back since the last one that did.
  // Nothing when this one must be held back too.
  std::optional<std::size_t> pass(std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::duration interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::size_t held_ = 0;
};

class HttpsServer {
 public:
  HttpsServer(ServerOptions options, std::unique_ptr<lanes::RequestSink> sink);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Binds, serves and returns when stopped; throws when the server cannot start.
  void run();
  // From any other thread: ends run() and returns once it has shut everything down.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::server
