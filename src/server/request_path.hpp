#pragma once
// The one way a request of either protocol reaches its answer: the request sink plans its work,
// the work lanes run it (work that blocks nothing is answered at once, on the calling I/O
// thread), and every answer gets the fields each answer carries ("Server", "Date").
#include <optional>

#include "http/message.hpp"
#include "lanes/request_sink.hpp"
#include "lanes/work_lanes.hpp"

namespace agent::server {

class RequestPath {
 public:
  RequestPath(const lanes::RequestSink& sink, lanes::WorkLanes& lanes)
      : sink_(sink), lanes_(lanes) {}

  // Work the sink plans inline is answered here, on this thread, and its answer returned. Any
  // other goes to the lanes for `client` (see WorkLanes::submit for `gone` and `dropped`): nothing
  // is returned, and the callback that `makeDone()` gives (called here, and only then) gets the
  // answer once, on whichever thread produced it (this one, too, when the lane refuses it). So an
  // answer given at once costs no callback.
  template <class MakeDone>
  std::optional<http::Response> submit(http::Request request, const lanes::LaneClient& client,
                                       lanes::GoneFlag gone, MakeDone&& makeDone,
                                       lanes::WorkLanes::Dropped dropped = nullptr) const {
    const lanes::WorkPlan plan = sink_.plan(request);
    if (plan.kind == lanes::WorkKind::Inline) {
      return answerHere(std::move(request));
    }
    toLanes(std::move(request), plan, client, std::move(gone), makeDone(), std::move(dropped));
    return std::nullopt;
  }

 private:
  http::Response answerHere(http::Request request) const;
  void toLanes(http::Request request, const lanes::WorkPlan& plan, const lanes::LaneClient& client,
               lanes::GoneFlag gone, lanes::WorkLanes::Done done,
               lanes::WorkLanes::Dropped dropped) const;

  const lanes::RequestSink& sink_;
  lanes::WorkLanes& lanes_;
};

}  // namespace agent::server
