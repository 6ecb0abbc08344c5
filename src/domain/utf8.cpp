#include "domain/utf8.hpp"

namespace agent::domain {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the front of `s`, or 0 when it is ill-formed; `consumed`
// is then the length of its maximal valid prefix (at least 1), which becomes one U+FFFD.
std::size_t sequenceLength(std::string_view s, std::size_t& consumed) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads s[0] unchecked, so `s` must not be empty; the callers loop only while bytes remain.
  unsigned char lead = b(0);
  consumed = 1;
  if (lead < 0x80) {
    return 1;
  }
  std::size_t need = 0;
  // These bounds hold for the second byte only; later continuation bytes use the full 0x80..0xBF.
  // Narrowing them by lead byte rejects bad forms without computing the code point.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead == 0xE0) {
    need = 3;
    lo = 0xA0;  // no overlong forms
  } else if (lead >= 0xE1 && lead <= 0xEC) {
    need = 3;
  } else if (lead == 0xED) {
    need = 3;
    hi = 0x9F;  // no surrogates
  } else if (lead >= 0xEE && lead <= 0xEF) {
    need = 3;
  } else if (lead == 0xF0) {
    need = 4;
    lo = 0x90;  // no overlong forms
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 4;
  } else if (lead == 0xF4) {
    need = 4;
    hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= s.size()) {
      return 0;
    }
    unsigned char c = b(i);
    unsigned char min = i == 1 ? lo : 0x80;
    unsigned char max = i == 1 ? hi : 0xBF;
    if (c < min || c > max) {
      return 0;
    }
    // Counts only accepted bytes, so a bad byte stays in the input and is judged afresh as a
    // possible lead. For E2 82 41, consumed ends at 2 and 41 survives as "A".
    consumed = i + 1;
  }
  return need;
}

// The code point of a well-formed sequence of `n` bytes.
char32_t codePoint(std::string_view s, std::size_t n) {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  if (n == 1) {
    return b(0);
  }
  // Strips the length marker from the lead byte: the mask is 0x1F for two bytes, 0x0F for three
  // and 0x07 for four.
  char32_t cp = b(0) & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return cp;
}

}  // namespace

std::string toUtf8Text(std::string_view bytes) {
  std::string out;
  // A starting size, not a limit: one bad byte grows to the three bytes of the replacement.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t consumed = 0;
    std::size_t n = sequenceLength(bytes, consumed);
    if (n > 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append(kReplacement);
      bytes.remove_prefix(consumed);
    }
  }
  return out;
}

void Utf8Repair::feed(std::string_view bytes, std::string& out) {
  std::string joined;
  if (!held_.empty()) {
    joined = std::move(held_) + std::string(bytes);
    held_.clear();
    bytes = joined;
  }
  out.reserve(out.size() + bytes.size());
  while (!bytes.empty()) {
    std::size_t ascii = 0;  // the common case, taken in runs
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) {
      ++ascii;
    }
    if (ascii > 0) {
      out.append(bytes.substr(0, ascii));
      bytes.remove_prefix(ascii);
      continue;
    }
    std::size_t consumed = 0;
    std::size_t n = sequenceLength(bytes, consumed);
    if (n > 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else if (consumed == bytes.size() && consumed < 4) {
      // A sequence that may still be completed by the next part.
      held_.assign(bytes);
      return;
    } else {
      out.append(kReplacement);
      bytes.remove_prefix(consumed);
    }
  }
}

void Utf8Repair::finish(std::string& out) {
  out += toUtf8Text(held_);
  held_.clear();
}

bool isValidUtf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t consumed = 0;
    std::size_t n = sequenceLength(bytes, consumed);
    if (n == 0) {
      return false;
    }
    bytes.remove_prefix(n);
  }
  return true;
}

std::u32string decodeUtf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t consumed = 0;
    std::size_t n = sequenceLength(bytes, consumed);
    if (n > 0) {
      out += codePoint(bytes, n);
      bytes.remove_prefix(n);
    } else {
      out += U'\xFFFD';
      bytes.remove_prefix(consumed);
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
    // For U+20AC the three lines give E2, 82 and AC: the top four bits, then two groups of six.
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

}  // namespace agent::domain
