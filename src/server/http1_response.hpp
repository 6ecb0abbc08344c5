#pragma once
// The bytes of an HTTP/1.1 answer, rendered into a buffer the connection keeps and reuses, so the
// common answer goes out in one write (one TLS record) without building a message object.
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace agent::server {

// A body up to this size is copied behind the head and goes out with it in one buffer; a larger
// one is written from its own string right after the head.
inline constexpr std::size_t kInlineBodyLimit = 4 * 1024;

struct Http1Framing {
  bool head = false;      // the answer to a HEAD request: no body, the length it would have had
  bool keepAlive = true;  // false: "Connection: close"
};

// Renders the status line and header of `response` into `out` (replacing what it held) as the
// general message serializer would: the response's fields in their order (but "Content-Length";
// "Server" and "Date" are among them, stamped on the way from the work), then "Connection: close"
// when the connection ends, and the body's length. The body itself is appended when it is at most
// kInlineBodyLimit bytes; `bodyInline` tells. False (and `out` unspecified) for an answer outside
// the plain form: a status outside 100..999, a field name given twice, a field the transport sets
// itself ("Connection") or a field too large for one line; the caller then uses the general
// serializer.
bool renderHttp1Response(std::string& out, const http::Response& response,
                         const Http1Framing& framing, bool& bodyInline);

}  // namespace agent::server
