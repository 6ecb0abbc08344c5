/*
 * Copies a head parsed by Beast into the agent's own request, and separately gathers the header
 * facts that the framing check judges.
 */
#include "server/beast_request.hpp"

#include <iterator>
#include <string>
#include <vector>

namespace agent::server {

namespace bhttp = boost::beast::http;

namespace {

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

http::Request requestFromHead(const bhttp::request_header<>& head) {
  http::Request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  for (const auto& f : head) {
    request.headers.add(sv(f.name_string()), sv(f.value()));
  }
  // Beast encodes the version as major times ten plus minor, so 10 is 1.0; any other value is
  // recorded as 1.1.
  request.httpVersion = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  http::splitRequestTarget(request);
  return request;
}

bool headFramingIsSound(const bhttp::request_header<>& head) {
  std::vector<std::string_view> codings;
  auto encodings = head.equal_range(bhttp::field::transfer_encoding);
  // Repeated fields give one entry each; the views point into `head`, so nothing here copies their
  // text.
  for (auto it = encodings.first; it != encodings.second; ++it) {
    codings.push_back(sv(it->value()));
  }
  auto hosts = head.equal_range(bhttp::field::host);
  RequestFraming framing;
  framing.version = head.version();
  framing.transferEncodings = codings;
  framing.hostFields = static_cast<std::size_t>(std::distance(hosts.first, hosts.second));
  framing.contentLength = head.find(bhttp::field::content_length) != head.end();
  return framingIsSound(framing);
}

}  // namespace agent::server
