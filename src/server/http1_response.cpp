/*
 * Renders an answer in two passes over its fields: the first only looks for a reason to decline,
 * the second writes. Http1Answer::prepare calls it, falls back to a Beast message on false, and
 * otherwise reads bodyInline to learn whether the body still has to follow the head.
 */
#include "server/http1_response.hpp"

#include <ostream>  // before Boost's string_view, which needs it

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "http/header_text.hpp"

namespace agent::server {

namespace bhttp = boost::beast::http;

namespace {

// One field line holds at most this much of a name or a value (the serializer's own limit).
constexpr std::size_t kFieldPartLimit = std::numeric_limits<std::uint16_t>::max() - 2;

bool setByTransport(std::string_view name) { return http::equalsIgnoringCase(name, "Connection"); }

void appendNumber(std::string& out, std::size_t n) {
  // A 64-bit size has at most 20 digits, so the conversion always fits and its error code needs no
  // check.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

bool renderHttp1Response(std::string& out, const http::Response& response,
                         const Http1Framing& framing, bool& bodyInline) {
  const unsigned status = response.status;
  if (status < 100 || status > 999) {
    return false;
  }
  const auto& fields = response.headers.fields();
  std::optional<std::string_view> headLength;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    if (name.size() > kFieldPartLimit || value.size() > kFieldPartLimit || setByTransport(name)) {
      return false;
    }
    // Content-Length is compared here too, so the second pass meets at most one.
    for (std::size_t j = 0; j < i; ++j) {
      if (http::equalsIgnoringCase(fields[j].first, name)) {
        return false;  // the serializer groups repeated names: its order, not this one
      }
    }
  }
  out.clear();
  out += "HTTP/1.1 ";
  // The range check above guarantees three digits: 404 gives 4, then 40 % 10 = 0, then 4.
  out += static_cast<char>('0' + status / 100);
  out += static_cast<char>('0' + status / 10 % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : fields) {
    if (http::equalsIgnoringCase(name, "Content-Length")) {
      // Only a HEAD answer uses this value; otherwise the length comes from the body itself, so
      // the two cannot disagree.
      headLength = value;
      continue;
    }
    appendField(out, name, value);
  }
  if (!framing.keepAlive) {
    appendField(out, "Connection", "close");
  }
  bodyInline = false;
  if (framing.head) {
    out += "Content-Length: ";
    if (headLength) {
      out += *headLength;
    } else {
      appendNumber(out, response.body.size());
    }
    out += "\r\n\r\n";
    bodyInline = true;  // nothing follows the head
    return true;
  }
  // No length is written here, and one set in the response's fields is dropped.
  if (http::statusHasNoBody(status)) {
    out += "\r\n";
    bodyInline = true;
    return true;
  }
  out += "Content-Length: ";
  appendNumber(out, response.body.size());
  out += "\r\n\r\n";
  // A body of 4096 bytes is copied; one of 4097 leaves bodyInline false, and the caller must send
  // it next, since the head already announces its length.
  if (response.body.size() <= kInlineBodyLimit) {
    out += response.body;
    bodyInline = true;
  }
  return true;
}

}  // namespace agent::server
