#pragma once
// Display forms: the text a value is written as in logs and exception descriptions.
//
// Every displayable type T of this folder has an overload
//   void showsPrec(int prec, const T& value, std::string& out);
// that appends T's display form at precedence `prec` (0 at the top level; fields of an alternative
// are written at 11). show() and showList() build on it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace agent::domain {

// Precedence at which the fields of an alternative are written.
inline constexpr int kArgPrec = 11;

// The most bytes of an outside text (a tool's output) that an error message quotes: enough to see
// what went wrong, little enough that an answer or a log line stays small.
inline constexpr std::size_t kQuotedExcerptBytes = 4096;

// The text as an error message quotes it: whole when it has at most kQuotedExcerptBytes bytes,
// else its first kQuotedExcerptBytes bytes (cut back to the start of a UTF-8 sequence) followed
// by "... (N bytes in all)". `totalBytes` is the size of the whole text when `text` is only its
// beginning already.
std::string quotedExcerpt(std::string_view text, std::size_t totalBytes);
inline std::string quotedExcerpt(std::string_view text) { return quotedExcerpt(text, text.size()); }

// Appends a text between double quotes with the display escapes (\" \\ \n \DEL \1234\& ...),
// character by character after UTF-8 decoding. The agent has three other quoting rules, each
// kept for a reason of its own: JSON strings (writeJsonString), the app id literal of a route's
// text form (web/route.cpp, byte by byte so that it reads back) and the Content-Type value of
// the JSON body reader's message (web/json_body.cpp).
void showsText(std::string_view text, std::string& out);
std::string showText(std::string_view text);

// Appends a whole number in decimal; a negative one is put in parentheses above precedence 6.
void showsInteger(int prec, std::int64_t n, std::string& out);
// "True" or "False".
std::string_view showBool(bool b);

// Appends "(" when the condition holds; pair with closeParen.
inline void openParen(bool cond, std::string& out) {
  if (cond) {
    out += '(';
  }
}
inline void closeParen(bool cond, std::string& out) {
  if (cond) {
    out += ')';
  }
}

// The display form of a value alone (precedence 0, no tail).
template <class T>
std::string show(const T& value) {
  std::string out;
  showsPrec(0, value, out);
  return out;
}

// Appends "[" + the elements at precedence 0 separated by "," + "]".
template <class T>
void showsList(const std::vector<T>& values, std::string& out) {
  out += '[';
  bool first = true;
  for (const auto& v : values) {
    if (!first) {
      out += ',';
    }
    first = false;
    showsPrec(0, v, out);
  }
  out += ']';
}
template <class T>
std::string showList(const std::vector<T>& values) {
  std::string out;
  showsList(values, out);
  return out;
}

}  // namespace agent::domain
