#include "http/url.hpp"

#include "domain/hex.hpp"

namespace agent::http {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The query's text up to its first "&", taken off the front of `rest`.
std::string_view nextQueryPiece(std::string_view& rest) {
  auto amp = rest.find('&');
  std::string_view item = rest.substr(0, amp);
  rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
  return item;
}

}  // namespace

// Both views point into the target's own storage and must not outlive it. "/a" and "/a?" give the
// same result, an empty query.
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) {
    return {target, {}};
  }
  return {target.substr(0, q), target.substr(q + 1)};
}

std::string percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = domain::hexDigitValue(text[i + 1]);
      int lo = domain::hexDigitValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    if (c == '+' && plusIsSpace) {
      out.push_back(' ');
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> decodePathPieces(std::string_view path) {
  std::vector<std::string> pieces;
  if (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  if (path.empty()) {
    return pieces;
  }
  // The piece after the last slash is added before the loop ends, even when empty. "/a%2Fb/c"
  // gives "a/b" and "c".
  while (true) {
    auto slash = path.find('/');
    pieces.push_back(percentDecode(path.substr(0, slash)));
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return pieces;
}

std::string percentEncode(std::string_view text, std::string_view alsoKeep) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative, and the shift below would not
    // give 12.
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || alsoKeep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(domain::hexDigit(c >> 4, domain::HexCase::Upper));
      out.push_back(domain::hexDigit(c, domain::HexCase::Upper));
    }
  }
  return out;
}

QueryParams parseQuery(std::string_view rawQuery) {
  QueryParams params;
  while (!rawQuery.empty()) {
    std::string_view item = nextQueryPiece(rawQuery);
    if (item.empty()) {
      continue;
    }
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(percentDecode(item, true), std::string{});
    } else {
      params.emplace_back(percentDecode(item.substr(0, eq), true),
                          percentDecode(item.substr(eq + 1), true));
    }
  }
  return params;
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    std::string_view item = nextQueryPiece(rawQuery);
    auto eq = item.find('=');
    if (item.empty() || percentDecode(item.substr(0, eq), true) != name) {
      continue;
    }
    if (eq == std::string_view::npos) {
      return std::nullopt;
    }
    return percentDecode(item.substr(eq + 1), true);
  }
  return std::nullopt;
}

}  // namespace agent::http
