/*
 * Checks the Host count first, then Transfer-Encoding against Content-Length and the version, and
 * last the codings themselves.
 */
#include "server/http1_framing.hpp"

#include <vector>

#include "http/header_text.hpp"

namespace agent::server {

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
  // Gathers the codings of all fields into one list, where an empty element counts too: "chunked,"
  // gives two entries and fails.
  std::vector<std::string_view> codings;
  for (std::string_view value : framing.transferEncodings) {
    for (std::size_t comma = value.find(','); comma != std::string_view::npos;
         comma = value.find(',')) {
      codings.push_back(http::trimOws(value.substr(0, comma)));
      value.remove_prefix(comma + 1);
    }
    codings.push_back(http::trimOws(value));
  }
  return codings.size() == 1 && http::equalsIgnoringCase(codings.front(), "chunked");
}

}  // namespace agent::server
