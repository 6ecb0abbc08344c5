#include "lanes/request_sink.hpp"

namespace agent::http::lanes {

Response serviceUnavailable() {
  Response r;
  r.status = 503;
  r.headers.set("Content-Type", kTextContentType);
  r.headers.set("Retry-After", "1");
  r.body = "Service Unavailable";
  return r;
}

}  // namespace agent::http::lanes
