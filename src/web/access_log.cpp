#include "web/access_log.hpp"

#include <charconv>
#include <cstdio>

#include "http/header_text.hpp"
#include "http/url.hpp"

namespace agent::web {

std::string clientAddress(const http::Request& request, bool ipFromHeader) {
  if (ipFromHeader) {
    for (const auto& [name, value] : request.headers.fields()) {
      if (http::equalsIgnoringCase(name, "x-real-ip") ||
          http::equalsIgnoringCase(name, "x-forwarded-for")) {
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
  auto [path, query] = http::splitTarget(r.target);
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
    for (const auto& [k, v] : http::parseQuery(query)) {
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

}  // namespace agent::web
