/*
 * Covers reading an onion host name from a file, trimming the white space around it, Unicode
 * blanks included, and wrapping it as JSON.
 */
#include "device/tor.hpp"

#include <gtest/gtest.h>

#include "device/device_support.hpp"

namespace agent::device {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(TrimTorHostname, RemovesOuterWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"abc.onion\n", "abc.onion"},
      {" \t\r\n\v\fabc.onion \r\n", "abc.onion"},
      {"one.onion\ntwo.onion\n", "one.onion\ntwo.onion"},
      {"", ""},
      {" \n \n", ""},
      // no-break space, ideographic space, en quad, narrow no-break space
      {"\u00a0\u3000abc\u2000\u202f", "abc"},
      // a zero-width space (U+200B) is not white space; inner spaces stay
      {"\u200babc d\u200b", "\u200babc d\u200b"},
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimTorHostname(c.in), c.out) << c.in;
  }
}

TEST(ReadTorHostname, ReadsTheFileAnewEachTime) {
  TempDir dir;
  const std::string path = dir / "hostname";
  EXPECT_THROW(readTorHostname(path), std::system_error);
  writeFile(path, "first.onion\n");
  EXPECT_EQ(readTorHostname(path), "first.onion");
  writeFile(path, "second.onion\n");
  EXPECT_EQ(readTorHostname(path), "second.onion");
  // The byte 0xff can never occur in UTF-8, so the content is rejected, whereas the first call
  // failed because no file existed yet.
  writeFile(path, "bad\xff\n");
  EXPECT_THROW(readTorHostname(path), std::runtime_error);
}

TEST(TorAddressJson, EscapesAnInnerLineBreak) {
  // Both literals differ on purpose: the argument holds a real line break, the raw string a
  // backslash followed by n.
  EXPECT_EQ(torAddressJson("one.onion\ntwo.onion"), R"({"torAddress":"one.onion\ntwo.onion"})");
  EXPECT_EQ(torAddressJson(""), R"({"torAddress":""})");
}

}  // namespace
}  // namespace agent::device
