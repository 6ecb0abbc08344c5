#pragma once
// The hexadecimal digits, for every text the agent writes in hexadecimal.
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

}  // namespace agent::domain
