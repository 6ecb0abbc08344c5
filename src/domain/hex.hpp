#pragma once
// The hexadecimal digits, for every text the agent writes or reads in hexadecimal.
#include <string_view>

namespace agent::domain {

enum class HexCase { Lower, Upper };

// The digit of the low four bits of `value`: lower-case for the agent's own texts (hashes, JSON
// escapes), upper-case where a standard asks for it (percent-encoding).
constexpr char hexDigit(unsigned value, HexCase letters = HexCase::Lower) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  const char digit = kDigits[value & 0xFu];
  return letters == HexCase::Upper && digit >= 'a' ? static_cast<char>(digit - 'a' + 'A') : digit;
}

// The value of one hexadecimal digit of either case, or -1 for any other character (a reader of
// a narrower base refuses the values at or above its base).
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace agent::domain
