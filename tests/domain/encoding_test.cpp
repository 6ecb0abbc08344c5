#include "domain/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::domain {
namespace {

TEST(Base64Url, RoundTripsAndRefusesNonCanonicalText) {
  for (const std::string& bytes :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\xff\xfe\x00\x01", 4)}) {
    auto encoded = encodeBase64Url(bytes);
    EXPECT_EQ(encoded.find('='), std::string::npos);
    EXPECT_EQ(decodeBase64Url(encoded), bytes) << encoded;
  }
  EXPECT_EQ(encodeBase64Url("\xfb\xff"), "-_8");
  for (std::string_view bad : {"Zg==", "Zh", "Z", "Zm9v+", "Zm9v/", "Zm 9v", "Zm9v\n"}) {
    EXPECT_FALSE(decodeBase64Url(bad)) << bad;
  }
}

TEST(Hex, EncodesEachByteAsTwoLowerCaseDigits) {
  EXPECT_EQ(encodeHex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(encodeHex(""), "");
}

}  // namespace
}  // namespace agent::domain
