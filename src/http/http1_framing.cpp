#include "http/http1_framing.hpp"

#include <vector>

namespace agent::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool framingIsSound(const RequestFraming& framing) {
  if (framing.version >= 11 && framing.hostFields != 1) {
    return false;
  }
  if (framing.transferEncodings.empty()) {
    return true;
  }
  if (framing.contentLength || framing.version < 11) {
    return false;
  }
  std::vector<std::string_view> codings;
  for (std::string_view value : framing.transferEncodings) {
    while (true) {
      auto comma = value.find(',');
      codings.push_back(trim(value.substr(0, comma)));
      if (comma == std::string_view::npos) {
        break;
      }
      value.remove_prefix(comma + 1);
    }
  }
  return codings.size() == 1 && equalsNoCase(codings.front(), "chunked");
}

}  // namespace agent::http
