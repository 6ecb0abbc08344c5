#pragma once
// Whether an HTTP/1.x request head says unambiguously where its body ends and whom it is for:
// a Transfer-Encoding other than exactly one final "chunked" (which is all this server decodes),
// or one beside a Content-Length, would let the body be read as the next request; an HTTP/1.1
// request needs exactly one Host field. A request that fails is answered 400 and its connection
// closed.
#include <cstddef>
#include <span>
#include <string_view>

namespace agent::server {

struct RequestFraming {
  unsigned version = 11;  // 10 or 11
  // Every Transfer-Encoding field value, in order (a field may list several codings).
  std::span<const std::string_view> transferEncodings;
  std::size_t hostFields = 0;
  bool contentLength = false;
};

bool framingIsSound(const RequestFraming& framing);

}  // namespace agent::server
