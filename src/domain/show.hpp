#pragma once
// Display forms: the text a value is written as in logs and exception descriptions.
//
// Every displayable type T of this folder has an overload
//   void showsPrec(int prec, const T& value, std::string& out);
// that appends T's display form at precedence `prec` (0 at the top level; fields of an alternative
// are written at 11). show() and showList() build on it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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

template <class T>
void showsList(const std::vector<T>& values, std::string& out);

// Appends a value's display form at precedence `prec`: a text with showsText, a bool as
// True/False, a whole number with showsInteger, a pair as "(a,b)", an optional as Nothing or
// "Just x", a vector as a list, a callable `f(prec, out)` by calling it, and anything else with
// its showsPrec overload.
template <class T>
void showsValue(int prec, const T& value, std::string& out) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    showsText(value, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += showBool(value);
  } else if constexpr (std::is_integral_v<T>) {
    showsInteger(prec, static_cast<std::int64_t>(value), out);
  } else if constexpr (std::is_invocable_v<const T&, int, std::string&>) {
    value(prec, out);
  } else {
    showsPrec(prec, value, out);
  }
}
template <class A, class B>
void showsValue(int, const std::pair<A, B>& pair, std::string& out) {
  out += '(';
  showsValue(0, pair.first, out);
  out += ',';
  showsValue(0, pair.second, out);
  out += ')';
}
template <class T>
void showsValue(int prec, const std::optional<T>& value, std::string& out);
template <class T>
void showsValue(int, const std::vector<T>& values, std::string& out) {
  showsList(values, out);
}

// Writes the display form of one constructor: its name, then its fields in record syntax
// ("Name {a = x, b = y}", each value at precedence 0) or as arguments ("Name x y", each at
// kArgPrec), the whole in parentheses when written above precedence 10. Every hand-written
// display form of the agent goes through it:
//   ShowCon(prec, "Error", out).field("errorCode", code).field("errorMessage", text).done();
//   ShowCon(prec, "AppMgrE", out).arg(command).arg(exitCode).done();
// A constructor without fields is written as its name alone, without the builder.
class ShowCon {
 public:
  ShowCon(int prec, std::string_view name, std::string& out) : out_(out), paren_(prec > 10) {
    openParen(paren_, out_);
    out_ += name;
  }
  ShowCon(const ShowCon&) = delete;
  ShowCon& operator=(const ShowCon&) = delete;

  template <class T>
  ShowCon& field(std::string_view label, const T& value) {
    out_ += inRecord_ ? ", " : " {";
    inRecord_ = true;
    out_ += label;
    out_ += " = ";
    showsValue(0, value, out_);
    return *this;
  }
  template <class T>
  ShowCon& arg(const T& value) {
    out_ += ' ';
    showsValue(kArgPrec, value, out_);
    return *this;
  }
  // Closes the record's "}" and the parentheses.
  void done() {
    if (inRecord_) {
      out_ += '}';
    }
    closeParen(paren_, out_);
  }

 private:
  std::string& out_;
  bool paren_;
  bool inRecord_ = false;
};

template <class T>
void showsValue(int prec, const std::optional<T>& value, std::string& out) {
  if (!value) {
    out += "Nothing";
    return;
  }
  ShowCon(prec, "Just", out).arg(*value).done();
}

// The display form of a value alone (precedence 0, no tail).
template <class T>
std::string show(const T& value) {
  std::string out;
  showsPrec(0, value, out);
  return out;
}

// Appends "[" + the items, each written by `item(element, out)`, separated by "," + "]".
template <class Range, class Item>
void showsListWith(const Range& items, Item item, std::string& out) {
  out += '[';
  bool first = true;
  for (const auto& v : items) {
    if (!first) {
      out += ',';
    }
    first = false;
    item(v, out);
  }
  out += ']';
}

// Appends "[" + the elements at precedence 0 separated by "," + "]".
template <class T>
void showsList(const std::vector<T>& values, std::string& out) {
  showsListWith(
      values, [](const T& v, std::string& o) { showsValue(0, v, o); }, out);
}
template <class T>
std::string showList(const std::vector<T>& values) {
  std::string out;
  showsList(values, out);
  return out;
}

}  // namespace agent::domain
