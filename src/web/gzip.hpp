#pragma once
// Gzip compression of answers and its conditions.
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace agent::web {

// The request's Accept-Encoding lists "gzip" (not with q=0) and its User-Agent does not contain
// "MSIE 6".
bool acceptsGzip(const http::Request& request);
// "text/..." or, cut at ";", one of application/json, application/javascript,
// application/ecmascript, image/x-icon.
bool compressibleContentType(std::string_view contentType);
// A gzip member (deflate with a gzip wrapper) of `data`.
std::string gzipCompress(std::string_view data);
// Compresses `response` when the conditions hold; adds "Content-Encoding: gzip" and
// "Vary: Accept-Encoding".
void maybeGzip(const http::Request& request, http::Response& response);

}  // namespace agent::web
