#pragma once
// The one way a request of either protocol reaches its answer: the request sink plans its work,
// the work lanes run it (work that blocks nothing is answered at once, on the calling I/O
// thread), and every answer gets the fields each answer carries ("Server", "Date").
#include <optional>

#include "http/message.hpp"
#include "lanes/request_sink.hpp"
#include "lanes/work_lanes.hpp"

namespace agent::http::server {

class RequestPath {
 public:
  RequestPath(const lanes::RequestSink& sink, lanes::WorkLanes& lanes)
      : sink_(sink), lanes_(lanes) {}

  // Work the sink plans inline is answered here and its answer returned. Any other goes to the
  // lanes for `client` (see WorkLanes::submit for `gone` and `dropped`): nothing is returned, and
  // `done` gets the answer once, on whichever thread produced it (this one, too, when the lane
  // refuses the request).
  std::optional<Response> submit(Request request, const lanes::LaneClient& client,
                                 lanes::GoneFlag gone, lanes::WorkLanes::Done done,
                                 lanes::WorkLanes::Dropped dropped = nullptr) const;

 private:
  const lanes::RequestSink& sink_;
  lanes::WorkLanes& lanes_;
};

}  // namespace agent::http::server
