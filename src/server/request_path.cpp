#include "server/request_path.hpp"

#include <utility>

namespace agent::http::server {

std::optional<Response> RequestPath::submit(Request request, const lanes::LaneClient& client,
                                            lanes::GoneFlag gone, lanes::WorkLanes::Done done,
                                            lanes::WorkLanes::Dropped dropped) const {
  const lanes::WorkPlan plan = sink_.plan(request);
  if (plan.kind == lanes::WorkKind::Inline) {
    Response response = sink_.handle(std::move(request));
    stampServerAndDate(response.headers);
    return response;
  }
  lanes_.submit(
      std::move(request), plan, client, std::move(gone),
      [done = std::move(done)](Response response) {
        stampServerAndDate(response.headers);
        done(std::move(response));
      },
      std::move(dropped));
  return std::nullopt;
}

}  // namespace agent::http::server
