#include "domain/utf8.hpp"

#include <gtest/gtest.h>

#include "domain/json_write.hpp"
#include "domain/show.hpp"

namespace agent::domain {
namespace {

// Tool output, JSON strings and display forms all repair bytes by the same rule: each maximal
// ill-formed part becomes one U+FFFD.
TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
    std::size_t codePoints;
  };
  for (const Case& c : {
           Case{"plain", "plain", 5},
           Case{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3},
           Case{"a\xFF"
                "b",
                "a" + r + "b", 3},
           Case{"\xC0\xAF", r + r, 2},                  // overlong
           Case{"\xE0\x80\x80", r + r + r, 3},          // overlong, three bytes
           Case{"\xED\xA0\x80", r + r + r, 3},          // surrogate
           Case{"\xF4\x90\x80\x80", r + r + r + r, 4},  // above U+10FFFF
           Case{"\xE2\x82", r, 1},                      // cut short: one replacement
           Case{"\xE2\x82x", r + "x", 2},
           Case{"\xF0\x9F\x98", r, 1},
           Case{"\xF0\x9F\x98\xE2\x82\xAC", r + "\xE2\x82\xAC", 2},
       }) {
    EXPECT_EQ(toUtf8Text(c.in), c.out) << c.in;
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.out) << c.in;
    std::u32string cps = decodeUtf8(c.in);
    EXPECT_EQ(cps.size(), c.codePoints) << c.in;
    std::string again;
    for (char32_t cp : cps) {
      appendUtf8(cp, again);
    }
    EXPECT_EQ(again, c.out) << c.in;
    std::string json;
    writeJsonString(c.in, json);
    EXPECT_EQ(json, "\"" + c.out + "\"");
  }
  EXPECT_EQ(showText("\xE2\x82!"), R"("\65533!")");
}

TEST(QuotedExcerpt, CutsLongTextsAtACharacterBoundary) {
  const std::string fits(kQuotedExcerptBytes, 'a');
  EXPECT_EQ(quotedExcerpt(fits), fits);
  EXPECT_EQ(quotedExcerpt("short"), "short");

  const std::string longer = fits + "b";
  EXPECT_EQ(quotedExcerpt(longer),
            fits + "... (" + std::to_string(longer.size()) + " bytes in all)");
  // A head that is already cut gives the whole size it was cut from.
  EXPECT_EQ(quotedExcerpt("abc", 400000000), "abc... (400000000 bytes in all)");

  // A three-byte character across the cut is left out whole.
  const std::string split = std::string(kQuotedExcerptBytes - 1, 'a') + "\xE2\x82\xAC" + "tail";
  const std::string cut = quotedExcerpt(split);
  EXPECT_EQ(cut.substr(0, kQuotedExcerptBytes), std::string(kQuotedExcerptBytes - 1, 'a') + ".");
  EXPECT_TRUE(isValidUtf8(cut));
}

}  // namespace
}  // namespace agent::domain
