/*
 * Checks the display forms of text, integers and booleans, which are built by code point and by
 * precedence rather than by JSON's rules.
 */
#include "domain/show.hpp"

#include <gtest/gtest.h>

namespace agent::domain {
namespace {

TEST(ShowText, EscapesByCodePoint) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"a \"q\" \\", R"("a \"q\" \\")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {std::string("\0\x01\x1b\x1f", 4), R"("\NUL\SOH\ESC\US")"},
      {"\x7f"
       "1",
       R"("\DEL1")"},
      {"\x0eH\x0ex", R"("\SO\&H\SOx")"},
      {"caf\xc3\xa9", R"("caf\233")"},
      {"\xc3\xa9"
       "1",
       R"("\233\&1")"},
      {"\xe2\x82\xac!", R"("\8364!")"},
      {"\xf0\x9f\x98\x80", R"("\128512")"},
      // Bytes that are not UTF-8 count as U+FFFD, one for each ill-formed part.
      {"\xff\xc3", R"("\65533\65533")"},
      {"\xed\xa0\x80", R"("\65533\65533\65533")"},
  };
  // A \& separates an escape from a character that would change its meaning: \SO before H would
  // read as \SOH, and \233 before 1 as \2331.
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(showText(in), want);
  }
}

TEST(ShowInteger, ParenthesisesNegativesAboveSix) {
  std::string out;
  // Precedence 11 puts a negative number in parentheses, 6 leaves it bare, and 7 needs none at
  // either. Each call appends to out.
  showsInteger(11, -1, out);
  out += ' ';
  showsInteger(6, -1, out);
  out += ' ';
  showsInteger(11, 7, out);
  EXPECT_EQ(out, "(-1) -1 7");
  EXPECT_EQ(showBool(true), "True");
}

}  // namespace
}  // namespace agent::domain
