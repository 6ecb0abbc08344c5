#include "domain/show.hpp"

#include <array>

namespace agent::domain {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

constexpr std::array<std::string_view, 32> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",   "n",
    "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

bool isAsciiDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

}  // namespace

std::u32string decodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < n) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out += static_cast<char32_t>(b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
      min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
      min = 0x10000;
    }
    bool good = len != 0 && i + len <= n;
    for (std::size_t k = 1; good && k < len; ++k) {
      const unsigned char c = byte(i + k);
      if ((c & 0xC0) != 0x80) {
        good = false;
      } else {
        cp = (cp << 6) | (c & 0x3F);
      }
    }
    if (good && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
      good = false;
    }
    if (good) {
      out += cp;
      i += len;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

void appendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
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
