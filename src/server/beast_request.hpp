#pragma once
// The agent's Request from a request head that Beast parsed.
#include <boost/beast/http/message.hpp>

#include "http/message.hpp"
#include "server/http1_framing.hpp"

namespace agent::server {

// Method, target (split into pieces and query), header fields and version; body and transport
// facts are left for the caller.
http::Request requestFromHead(const boost::beast::http::request_header<>& head);

// framingIsSound of the head.
bool headFramingIsSound(const boost::beast::http::request_header<>& head);

}  // namespace agent::server
