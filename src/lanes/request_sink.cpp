/*
 * Builds the bare 503 answer, whose Retry-After asks the client to wait one second.
 */
#include "lanes/request_sink.hpp"

namespace agent::lanes {

http::Response serviceUnavailable() {
  http::Response r;
  r.status = 503;
  r.headers.set("Content-Type", http::kTextContentType);
  r.headers.set("Retry-After", "1");
  r.body = "Service Unavailable";
  return r;
}

}  // namespace agent::lanes
