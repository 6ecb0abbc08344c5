#include "web/middleware.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "http/header_text.hpp"
#include "http/url.hpp"

namespace agent::http::web {

namespace {

std::vector<std::string_view> commaList(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto comma = s.find(',');
    auto item = trimOws(s.substr(0, comma));
    if (!item.empty()) {
      out.push_back(item);
    }
    if (comma == std::string_view::npos) {
      break;
    }
    s.remove_prefix(comma + 1);
  }
  return out;
}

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

Response corsRefusal(std::string reason) {
  Response r;
  r.status = 400;
  r.headers.set("Content-Type", kCorsRefusalContentType);
  r.body = std::move(reason);
  return r;
}

}  // namespace

std::optional<Response> corsPreflight(const Request& request) {
  if (request.method != "OPTIONS" || !request.headers.has("Origin")) {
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
                            [&](std::string_view s) { return equalsIgnoringCase(s, h); });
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
  Response r;
  r.status = 200;
  r.headers.set("Access-Control-Allow-Origin", "*");
  r.headers.set("Access-Control-Allow-Methods", joined(kCorsMethods));
  if (requested) {
    r.headers.set("Access-Control-Allow-Headers", joined(kCorsRequestHeaders));
  }
  return r;
}

void corsDecorate(const Request& request, Response& response) {
  if (request.headers.has("Origin")) {
    response.headers.set("Access-Control-Allow-Origin", "*");
  }
}

std::string clientAddress(const Request& request, bool ipFromHeader) {
  if (ipFromHeader) {
    for (const auto& [name, value] : request.headers.fields()) {
      if (equalsIgnoringCase(name, "x-real-ip") || equalsIgnoringCase(name, "x-forwarded-for")) {
        return value;
      }
    }
  }
  return request.peerAddress;
}

std::string apacheLogLine(const AccessRecord& r, std::string_view timeStamp) {
  std::string line;
  line.reserve(128 + r.target.size() + r.userAgent.size() + r.referer.size());
  line += r.clientAddress;
  line += " - - [";
  line += timeStamp;
  line += "] \"";
  line += r.method;
  line += ' ';
  line += r.target;
  line += ' ';
  line += r.httpVersion;
  line += "\" ";
  line += std::to_string(r.status);
  line += ' ';
  line += r.responseBytes ? std::to_string(*r.responseBytes) : "-";
  line += " \"";
  line += r.referer;
  line += "\" \"";
  line += r.userAgent;
  line += "\"\n";
  return line;
}

namespace {

// The elapsed time as "%.6fs" of its seconds prints it. Integer digits for every duration whose
// rounding to the microsecond the double could not tip (not half a microsecond, under a million
// seconds); the formatter for the rest.
void appendElapsed(std::string& out, std::chrono::nanoseconds elapsed) {
  constexpr std::int64_t kExactBelow = 1'000'000'000'000'000;  // a million seconds
  const std::int64_t ns = elapsed.count();
  if (ns < 0 || ns >= kExactBelow || ns % 1000 == 500) {
    char text[40];
    int n =
        std::snprintf(text, sizeof text, "%.6fs", std::chrono::duration<double>(elapsed).count());
    out.append(text, static_cast<std::size_t>(std::max(n, 0)));
    return;
  }
  const std::int64_t us = ns / 1000 + (ns % 1000 > 500 ? 1 : 0);
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, us / 1'000'000).ptr;
  out.append(digits, end);
  out += '.';
  std::int64_t fraction = us % 1'000'000;
  char six[6];
  for (int i = 5; i >= 0; --i) {
    six[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  out.append(six, sizeof six);
  out += 's';
}

void appendNumber(std::string& out, std::size_t n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

}  // namespace

std::string detailedLogBlock(const AccessRecord& r) {
  constexpr std::string_view kBold = "\x1b[1m";
  constexpr std::string_view kReset = "\x1b[0m";
  std::string_view statusColour = r.status < 300   ? "\x1b[32m"
                                  : r.status < 400 ? "\x1b[33m"
                                                   : "\x1b[31m";
  auto [path, query] = splitTarget(r.target);
  std::string out;
  out.reserve(96 + path.size() + 2 * query.size() + r.accept.size());
  out += kBold;
  out += r.method;
  out += ' ';
  out += path;
  out += kReset;
  out += '\n';
  if (!query.empty()) {
    bool first = true;
    for (const auto& [k, v] : parseQuery(query)) {
      out += first ? "  Params: [" : ",";
      first = false;
      out += "(\"";
      out += k;
      out += "\",\"";
      out += v;
      out += "\")";
    }
    if (!first) {
      out += "]\n";
    }
  }
  out += "  Accept: ";
  out += r.accept;
  out += '\n';
  if (r.requestBodyBytes > 0) {
    out += "  Request Body: ";
    appendNumber(out, r.requestBodyBytes);
    out += " bytes, not logged\n";
  }
  out += "  Status: ";
  out += statusColour;
  appendNumber(out, r.status);
  out += ' ';
  out += reasonPhrase(r.status);
  out += kReset;
  out += ' ';
  appendElapsed(out, r.elapsed);
  out += '\n';
  return out;
}

std::string_view reasonPhrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 426:
      return "Upgrade Required";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

bool RefusalLogLimit::admit(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (now >= windowEnd_) {
    windowEnd_ = now + std::chrono::seconds(1);
    written_ = 0;
  }
  if (written_ < perSecond_) {
    ++written_;
    return true;
  }
  unwritten_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

std::uint64_t RefusalLogLimit::takeUnwritten(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (now < windowEnd_) {
    return 0;
  }
  return unwritten_.exchange(0, std::memory_order_relaxed);
}

bool acceptsGzip(const Request& request) {
  if (auto ua = request.headers.find("User-Agent"); ua && ua->find("MSIE 6") != std::string::npos) {
    return false;
  }
  auto ae = request.headers.find("Accept-Encoding");
  if (!ae) {
    return false;
  }
  for (auto item : commaList(*ae)) {
    auto semi = item.find(';');
    if (!equalsIgnoringCase(trimOws(item.substr(0, semi)), "gzip")) {
      continue;
    }
    if (semi != std::string_view::npos) {
      auto param = trimOws(item.substr(semi + 1));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        try {
          if (std::stod(std::string(param.substr(2))) <= 0) {
            return false;
          }
        } catch (...) {
          return false;
        }
      }
    }
    return true;
  }
  return false;
}

bool compressibleContentType(std::string_view contentType) {
  if (contentType.substr(0, 5) == "text/") {
    return true;
  }
  auto media = trimOws(contentType.substr(0, contentType.find(';')));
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

void maybeGzip(const Request& request, Response& response) {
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

void applyAcceptOverride(Request& request) {
  if (request.rawQuery.empty()) {
    return;
  }
  if (auto accept = queryParam(parseQuery(request.rawQuery), "_accept")) {
    request.headers.set("Accept", *accept);
  }
}

void applyMethodOverride(Request& request) {
  if (request.method != "POST" || request.rawQuery.empty()) {
    return;
  }
  if (auto method = queryParam(parseQuery(request.rawQuery), "_method")) {
    request.method = *method;
  }
}

}  // namespace agent::http::web
