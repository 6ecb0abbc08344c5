/*
 * Turns strings, integers and booleans into display text and shortens long outside text for
 * messages. The functions with an output parameter append to it and leave what is already there,
 * so callers can build one text from several parts.
 */
#include "domain/show.hpp"

#include <algorithm>
#include <array>

#include "domain/utf8.hpp"

namespace agent::domain {

namespace {

// Indexed by the code point itself, so the order must stay: entry 10 is "n", for U+000A.
constexpr std::array<std::string_view, 32> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",   "n",
    "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

bool isAsciiDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

}  // namespace

std::string quotedExcerpt(std::string_view text, std::size_t totalBytes) {
  // The second condition catches a short text that is only the beginning of a longer one; it still
  // gets the note with the full size.
  if (text.size() <= kQuotedExcerptBytes && totalBytes <= text.size()) {
    return std::string(text);
  }
  std::size_t cut = std::min(text.size(), kQuotedExcerptBytes);
  // Back to the first byte of a sequence, so that the cut leaves no broken character behind.
  if (cut < text.size()) {
    // text[cut] is the first byte dropped. If a two-byte character fills bytes 4095 and 4096, byte
    // 4096 is a continuation byte, so cut moves to 4095 and the whole character goes. Three steps
    // suffice, as a UTF-8 sequence has at most four bytes.
    for (std::size_t back = 0;
         back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) {
      --cut;
    }
  }
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(totalBytes) + " bytes in all)";
}

void showsText(std::string_view text, std::string& out) {
  const std::u32string cps = decodeUtf8(text);
  out += '"';
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    const bool hasNext = i + 1 < cps.size();
    if (c > 0x7F) {
      out += '\\';
      out += std::to_string(static_cast<std::uint32_t>(c));
      // The empty escape \& ends the number: U+00E9 before "5" gives \233\&5, where \2335 would
      // name another character.
      if (hasNext && isAsciiDigit(cps[i + 1])) {
        out += "\\&";
      }
    } else if (c == 0x7F) {
      out += "\\DEL";
    } else if (c == U'"') {
      out += "\\\"";
    } else if (c == U'\\') {
      out += "\\\\";
    } else if (c >= 0x20) {
      out += static_cast<char>(c);
    } else {
      out += '\\';
      out += kControlNames[c];
      // U+000E before "H" would otherwise read as \SOH, the name of U+0001.
      if (c == 0x0E && hasNext && cps[i + 1] == U'H') {
        out += "\\&";
      }
    }
  }
  out += '"';
}

std::string showText(std::string_view text) {
  std::string out;
  showsText(text, out);
  return out;
}

void showsInteger(int prec, std::int64_t n, std::string& out) {
  const bool paren = n < 0 && prec > 6;
  openParen(paren, out);
  out += std::to_string(n);
  closeParen(paren, out);
}

std::string_view showBool(bool b) { return b ? "True" : "False"; }

}  // namespace agent::domain
