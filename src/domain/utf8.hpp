#pragma once
// UTF-8: reading code points out of bytes from the outside (tool output, files, client texts) and
// repairing bytes that are not UTF-8.
//
// One rule for every ill-formed byte sequence, wherever it is met: each maximal part of the bytes
// that begins a well-formed sequence but does not complete it, and each byte that cannot begin
// one, becomes one U+FFFD. "\xE2\x82" (a three-byte sequence cut short) is one U+FFFD; "\xC0\xAF"
// (an overlong form: C0 begins nothing) is two. Overlong forms, surrogates and code points above
// U+10FFFF are ill-formed.
#include <string>
#include <string_view>

namespace agent::domain {

// The bytes as UTF-8 text: every well-formed sequence kept, every ill-formed part one U+FFFD.
std::string toUtf8Text(std::string_view bytes);

// toUtf8Text for bytes that arrive in parts: the parts' repaired forms, one after another, are
// toUtf8Text of the whole. A sequence cut at the end of a part waits for the next one.
class Utf8Repair {
 public:
  // Appends the repaired form of `bytes` to `out`, less a cut sequence at the end.
  void feed(std::string_view bytes, std::string& out);
  // At the end of the bytes: what still waits, repaired.
  void finish(std::string& out);

 private:
  std::string held_;  // at most three bytes
};

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// The code points of the bytes, with U+FFFD for each ill-formed part.
std::u32string decodeUtf8(std::string_view bytes);

// Appends the UTF-8 form of a code point.
void appendUtf8(char32_t cp, std::string& out);

}  // namespace agent::domain
