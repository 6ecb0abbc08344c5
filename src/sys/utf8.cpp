#include "sys/utf8.hpp"

namespace agent::sys {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the front of `s`, or 0 when it is ill-formed; `consumed`
// is then the length of its maximal valid prefix (at least 1), which becomes one U+FFFD.
std::size_t sequenceLength(std::string_view s, std::size_t& consumed) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = b(0);
  consumed = 1;
  if (lead < 0x80) {
    return 1;
  }
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead == 0xE0) {
    need = 3;
    lo = 0xA0;
  } else if (lead >= 0xE1 && lead <= 0xEC) {
    need = 3;
  } else if (lead == 0xED) {
    need = 3;
    hi = 0x9F;  // no surrogates
  } else if (lead >= 0xEE && lead <= 0xEF) {
    need = 3;
  } else if (lead == 0xF0) {
    need = 4;
    lo = 0x90;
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
    consumed = i + 1;
  }
  return need;
}

}  // namespace

std::string toUtf8Text(std::string_view bytes) {
  std::string out;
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

}  // namespace agent::sys
