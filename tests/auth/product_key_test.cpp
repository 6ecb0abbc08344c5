/*
 * Checks how the product key is read from its file and compared. The key is the text before the
 * first line feed with nothing trimmed, and comparison is just as literal, so a stray space or
 * carriage return makes a different key.
 */
#include "auth/product_key.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "auth/auth_fixture.hpp"

namespace agent::auth {
namespace {

// Replaces earlier content. The temporary stream closes at the end of the statement, so the bytes
// are written out before the next read.
void writeFile(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(ProductKey, IsTheFirstLineOfTheFileAsItIsNow) {
  test::TempDir dir;
  auto path = (dir.path() / "product_key").string();
  struct Case {
    std::string_view content;
    std::string_view key;
  };
  // A blank first line is a valid, empty key; it is the file without a single byte that raises, in
  // the next test.
  for (const auto& c : std::vector<Case>{{"ABC\n", "ABC"},
                                         {"ABC", "ABC"},
                                         {"\nABC\n", ""},
                                         {"ABC\r\n", "ABC\r"},
                                         {" A B \nsecond\nthird", " A B "}}) {
    writeFile(path, c.content);  // each call reads the file anew
    EXPECT_EQ(getProductKey(path), c.key) << c.content;
  }
}

TEST(ProductKey, MissingEmptyOrUndecodableFilesRaise) {
  test::TempDir dir;
  auto path = (dir.path() / "product_key").string();
  EXPECT_THROW(getProductKey(path), ProductKeyError);
  writeFile(path, "");
  EXPECT_THROW(getProductKey(path), ProductKeyError);
  writeFile(path, "AB\xff\n");
  EXPECT_THROW(getProductKey(path), ProductKeyError);
  // The byte 0xff cannot occur in UTF-8, so reading fails after "secret", and the error text must
  // not repeat what was read.
  try {
    writeFile(path, "secret\xff");
    getProductKey(path);
  } catch (const ProductKeyError& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
  }
}

TEST(ProductKey, LivesInTheFixedAgentDirectory) {
  EXPECT_EQ(productKeyPath(), "/root/agent/product_key");
}

TEST(ProductKey, ComparisonIsExact) {
  EXPECT_TRUE(sameProductKey("ABC", "ABC"));
  EXPECT_TRUE(sameProductKey("", ""));
  for (std::string_view other : {"abc", "ABC ", "ABC\r", "AB", ""}) {
    EXPECT_FALSE(sameProductKey("ABC", other)) << other;
  }
}

}  // namespace
}  // namespace agent::auth
