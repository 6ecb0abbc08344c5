/*
 * Produces answers directly or through the lanes, with the shared header fields stamped on both
 * routes before the caller sees the response.
 */
#include "server/request_path.hpp"

#include <utility>

namespace agent::server {

http::Response RequestPath::answerHere(http::Request request) const {
  http::Response response = sink_.handle(std::move(request));
  http::stampServerAndDate(response.headers);
  return response;
}

void RequestPath::toLanes(http::Request request, const lanes::WorkPlan& plan,
                          const lanes::LaneClient& client, lanes::GoneFlag gone,
                          lanes::WorkLanes::Done done, lanes::WorkLanes::Dropped dropped) const {
  // The stamp wraps `done`, so it runs on whichever thread calls back; `dropped` carries no
  // response to stamp.
  lanes_.submit(
      std::move(request), plan, client, std::move(gone),
      [done = std::move(done)](http::Response response) {
        http::stampServerAndDate(response.headers);
        done(std::move(response));
      },
      std::move(dropped));
}

}  // namespace agent::server
