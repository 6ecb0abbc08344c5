#include "domain/hex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace agent::domain {
namespace {

// One reader for the percent-decoding of URLs, the hexadecimal owner key and the version
// reader's hexadecimal and octal literals (tests/domain/version_test.cpp holds their cases).
TEST(Hex, DigitsOfEitherCaseAndNothingElse) {
  const std::string digits = "0123456789abcdefABCDEF";
  for (int c = -128; c < 128; ++c) {
    const char ch = static_cast<char>(c);
    const auto at = digits.find(ch);
    const int expected = at == std::string::npos ? -1 : static_cast<int>(at < 16 ? at : at - 6);
    EXPECT_EQ(hexDigitValue(ch), expected) << c;
  }
  static_assert(hexDigitValue('e') == 14);
}

TEST(Hex, WritesTheLowFourBitsInTheAskedCase) {
  EXPECT_EQ(hexDigitValue(hexDigit(0xab)), 11);
  EXPECT_EQ(hexDigit(0xab), 'b');
  EXPECT_EQ(hexDigit(0xab, HexCase::Upper), 'B');
  EXPECT_EQ(hexDigit(7, HexCase::Upper), '7');
}

}  // namespace
}  // namespace agent::domain
