#include "device/tor.hpp"

#include <cstdint>
#include <stdexcept>

#include "domain/json_write.hpp"
#include "domain/utf8.hpp"
#include "sys/file.hpp"

namespace agent::device {

namespace {

bool isTorSpace(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

// Length of the well-formed UTF-8 sequence starting at text[i] (the text is known to be valid).
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) {
    return 1;
  }
  if (lead < 0xe0) {
    return 2;
  }
  if (lead < 0xf0) {
    return 3;
  }
  return 4;
}

// Joins the payload bits of the lead byte and its continuation bytes. For e2 80 83 that is 0x2000
// | 0 | 0x03 = 0x2003, which isTorSpace accepts.
std::uint32_t decodeAt(std::string_view text, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1fu) << 6) | (b(1) & 0x3fu);
    case 3:
      return ((b(0) & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu);
    default:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3fu) << 12) | ((b(2) & 0x3fu) << 6) |
             (b(3) & 0x3fu);
  }
}

}  // namespace

std::string trimTorHostname(std::string_view text) {
  // Code point boundaries, so that trailing white space can be removed from the end.
  std::size_t begin = text.size();
  // With begin at the size and end at 0, text that is empty or all white space leaves begin >= end
  // and yields an empty string.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = sequenceLength(static_cast<unsigned char>(text[i]));
    if (!isTorSpace(decodeAt(text, i, len))) {
      if (begin == text.size()) {
        begin = i;
      }
      // Moves past each non-space character, so it finally marks the end of the last one. For two
      // spaces, "ab" and a newline, begin is 2 and end is 4.
      end = i + len;
    }
    i += len;
  }
  return begin >= end ? std::string() : std::string(text.substr(begin, end - begin));
}

std::string readTorHostname(const std::string& path) {
  const std::string bytes = sys::readWholeFile(path);
  // On a truncated sequence decodeAt would index past the end of the text, so such bytes must be
  // turned away here.
  if (!domain::isValidUtf8(bytes)) {
    throw std::runtime_error(path + ": not UTF-8 text");
  }
  return trimTorHostname(bytes);
}

}  // namespace agent::device

namespace agent::device {

std::string torAddressJson(std::string_view address) {
  std::string out;
  domain::JsonWriter(out).beginObject().key("torAddress").string(address).endObject();
  return out;
}

http::Response getTorAddressR(const web::HandlerContext& /*ctx*/) {
  return http::jsonContent(torAddressJson(readTorHostname()));
}

}  // namespace agent::device
