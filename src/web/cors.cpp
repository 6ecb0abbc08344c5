#include "web/cors.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "http/header_text.hpp"
#include "web/comma_list.hpp"

namespace agent::web {

namespace {

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& items) {
  std::string out;
  for (auto i : items) {
    if (!out.empty()) {
      out += ", ";
    }
    out += i;
  }
  return out;
}

// The request headers a preflight may ask for: the policy's, then the simple headers.
const std::vector<std::string_view>& supportedRequestHeaders() {
  static const std::vector<std::string_view> headers = [] {
    std::vector<std::string_view> h(kCorsRequestHeaders.begin(), kCorsRequestHeaders.end());
    for (std::string_view simple : {"Accept", "Accept-Language", "Content-Language"}) {
      h.push_back(simple);
    }
    return h;
  }();
  return headers;
}

http::Response corsRefusal(std::string reason) {
  http::Response r;
  r.status = 400;
  r.headers.set("Content-Type", kCorsRefusalContentType);
  r.body = std::move(reason);
  return r;
}

}  // namespace

bool isPreflight(const http::Request& request) {
  return request.method == "OPTIONS" && request.headers.has("Origin");
}

std::optional<http::Response> corsPreflight(const http::Request& request) {
  if (!isPreflight(request)) {
    return std::nullopt;
  }
  auto method = request.headers.get("Access-Control-Request-Method");
  if (!method) {
    return corsRefusal("Access-Control-Request-Method header is missing in CORS preflight request");
  }
  if (std::find(kCorsMethods.begin(), kCorsMethods.end(), *method) == kCorsMethods.end()) {
    return corsRefusal(
        "Method requested in Access-Control-Request-Method of CORS request is not supported; "
        "requested: " +
        *method + "; supported are " + joined(kCorsMethods) + ".");
  }
  auto requested = request.headers.get("Access-Control-Request-Headers");
  if (requested) {
    const auto& supported = supportedRequestHeaders();
    for (auto h : commaList(*requested)) {
      bool ok = std::any_of(supported.begin(), supported.end(),
                            [&](std::string_view s) { return http::equalsIgnoringCase(s, h); });
      if (!ok) {
        std::string all;
        for (auto s : supported) {
          all += all.empty() ? "" : ", ";
          all += s;
        }
        return corsRefusal(
            "HTTP header requested in Access-Control-Request-Headers of CORS request is not "
            "supported; requested: " +
            *requested + "; supported are " + all + ".");
      }
    }
  }
  http::Response r;
  r.status = 200;
  r.headers.set("Access-Control-Allow-Origin", "*");
  r.headers.set("Access-Control-Allow-Methods", joined(kCorsMethods));
  if (requested) {
    r.headers.set("Access-Control-Allow-Headers", joined(kCorsRequestHeaders));
  }
  return r;
}

void corsDecorate(const http::Request& request, http::Response& response) {
  if (request.headers.has("Origin")) {
    response.headers.set("Access-Control-Allow-Origin", "*");
  }
}

}  // namespace agent::web
