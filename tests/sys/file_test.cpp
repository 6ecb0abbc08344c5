#include "sys/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "support/temp_dir.hpp"
#include "sys/utf8.hpp"

namespace agent::sys {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  agent::testing::TempDir tempDir_;
  fs::path dir_ = tempDir_.path();
};

TEST_F(FileTest, AtomicWriteReplacesWholeFileWithModeAndLeavesNoTemporary) {
  fs::path p = dir_ / "key.pem";
  writeFileAtomic(p, "old contents that are longer");
  writeFileAtomic(p, std::string("new\0bytes", 9), 0600);
  EXPECT_EQ(readWholeFile(p), std::string("new\0bytes", 9));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileTest, FailuresNameThePath) {
  try {
    readWholeFile(dir_ / "missing");
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos);
  }
  EXPECT_THROW(writeFileAtomic(dir_ / "no-dir" / "f", "x"), std::system_error);
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : {
           Case{"plain", "plain"},
           Case{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
           Case{"a\xFF"
                "b",
                "a" + r + "b"},
           Case{"\xC0\xAF", r + r},                  // overlong
           Case{"\xED\xA0\x80", r + r + r},          // surrogate
           Case{"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
           Case{"\xE2\x82", r},                      // cut short: one replacement
           Case{"\xE2\x82x", r + "x"},
       }) {
    EXPECT_EQ(toUtf8Text(c.in), c.out) << c.in;
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.out) << c.in;
  }
}

}  // namespace
}  // namespace agent::sys
