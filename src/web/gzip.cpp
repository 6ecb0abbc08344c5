#include "web/gzip.hpp"

#include <zlib.h>

#include <stdexcept>

#include "http/header_text.hpp"
#include "web/comma_list.hpp"

namespace agent::web {

bool acceptsGzip(const http::Request& request) {
  if (auto ua = request.headers.find("User-Agent"); ua && ua->find("MSIE 6") != std::string::npos) {
    return false;
  }
  auto ae = request.headers.find("Accept-Encoding");
  if (!ae) {
    return false;
  }
  for (auto item : commaList(*ae)) {
    WeightedItem coding = weightedItem(item);
    if (http::equalsIgnoringCase(coding.value, "gzip")) {
      return coding.q > 0;
    }
  }
  return false;
}

bool compressibleContentType(std::string_view contentType) {
  if (contentType.substr(0, 5) == "text/") {
    return true;
  }
  auto media = http::trimOws(contentType.substr(0, contentType.find(';')));
  return media == "application/json" || media == "application/javascript" ||
         media == "application/ecmascript" || media == "image/x-icon";
}

std::string gzipCompress(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    throw std::runtime_error("deflate failed");
  }
  out.resize(zs.total_out);
  return out;
}

void maybeGzip(const http::Request& request, http::Response& response) {
  if (response.body.empty() || response.headers.has("Content-Encoding")) {
    return;
  }
  auto type = response.headers.find("Content-Type");
  if (!type || !compressibleContentType(*type) || !acceptsGzip(request)) {
    return;
  }
  response.body = gzipCompress(response.body);
  response.headers.set("Content-Encoding", "gzip");
  response.headers.add("Vary", "Accept-Encoding");
}

}  // namespace agent::web
