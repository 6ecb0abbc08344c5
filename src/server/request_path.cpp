#include "server/request_path.hpp"

#include <utility>

namespace agent::http::server {

Response RequestPath::answerHere(Request request) const {
  Response response = sink_.handle(std::move(request));
  stampServerAndDate(response.headers);
  return response;
}

void RequestPath::toLanes(Request request, const lanes::WorkPlan& plan,
                          const lanes::LaneClient& client, lanes::GoneFlag gone,
                          lanes::WorkLanes::Done done, lanes::WorkLanes::Dropped dropped) const {
  lanes_.submit(
      std::move(request), plan, client, std::move(gone),
      [done = std::move(done)](Response response) {
        stampServerAndDate(response.headers);
        done(std::move(response));
      },
      std::move(dropped));
}

}  // namespace agent::http::server
