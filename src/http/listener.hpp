#pragma once
// The listening side of the server and its life cycle: binds, accepts within the connection cap
// (making room by closing the longest-idle connection), pauses accepting while the process is out
// of descriptors, runs the I/O threads and the work lanes, and stops cooperatively.
#include <memory>

#include "http/server_options.hpp"

namespace agent::http {

// Accepting stops for this long when the process (or system) is out of descriptors, instead of
// failing again at once.
inline constexpr std::chrono::milliseconds kAcceptPause{100};
// At most one line per this much time about accept failures.
inline constexpr std::chrono::seconds kAcceptErrorLogInterval{1};
// On stop, streams and handlers in progress get this long to finish.
inline constexpr std::chrono::seconds kStopGrace{5};

class Listener {
 public:
  Listener(ServerOptions options, std::unique_ptr<RequestPath> path);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds, serves and returns when stopped; throws when the server cannot start.
  void run();
  // From any other thread: ends run() and returns once it has shut everything down.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::http
