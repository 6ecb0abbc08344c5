/*
 * Writes and reads real files in a temporary folder that each test gets afresh, checking what a
 * replacement leaves behind and how failures are reported.
 */
#include "sys/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "support/temp_dir.hpp"

namespace agent::sys {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  agent::testing::TempDir tempDir_;
  // Built from tempDir_, so it must stay declared after it.
  fs::path dir_ = tempDir_.path();
};

TEST_F(FileTest, AtomicWriteReplacesWholeFileWithModeAndLeavesNoTemporary) {
  fs::path p = dir_ / "key.pem";
  writeFileAtomic(p, "old contents that are longer");
  // The explicit length keeps the bytes after the embedded NUL.
  writeFileAtomic(p, std::string("new\0bytes", 9), 0600);
  EXPECT_EQ(readWholeFile(p), std::string("new\0bytes", 9));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means that only key.pem is left in the folder.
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

}  // namespace
}  // namespace agent::sys
