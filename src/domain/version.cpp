#include "domain/version.hpp"

#include <array>
#include <cstdlib>

#include "domain/hex.hpp"
#include "domain/program_error.hpp"
#include "domain/show.hpp"

namespace agent::domain {

namespace {

constexpr std::string_view kUnknownVersioning = "unknown versioning";
constexpr std::string_view kNonWord16Versioning = "non word16 versioning";
constexpr std::string_view kInvalidModifier = "invalid semver request modifier";
constexpr std::uint32_t kWord16Max = 65535;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits at every "."; "" is one empty part, "a..b" has an empty middle part.
std::vector<std::string_view> splitDots(std::string_view text) {
  // The parts are views into `text` and are usable only as long as its characters are. A text with
  // n dots gives n + 1 parts, so "1.2." yields three, the last one empty.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A part that is one complete JSON text holding a number with an integral value in 0..65535.
// The value is never computed from a large exponent: digits without their trailing zeros, shifted
// by the exponent, must fit in five digits.
std::optional<std::uint16_t> jsonWord16(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n && isJsonSpace(s[i])) {
    ++i;
  }
  bool negative = false;
  if (i < n && s[i] == '-') {
    negative = true;
    ++i;
  }
  const std::size_t intStart = i;
  // A leading 0 ends the integer at once, as JSON demands. In "01" the 1 is left over and the
  // end-of-text check refuses it.
  if (i < n && s[i] == '0') {
    ++i;
  } else if (i < n && s[i] >= '1' && s[i] <= '9') {
    while (i < n && isDigit(s[i])) {
      ++i;
    }
  } else {
    return std::nullopt;
  }
  std::string_view digits = s.substr(intStart, i - intStart);
  std::int64_t exponent = 0;
  // No fraction needs handling, because the callers' split at dots means a part cannot contain
  // one. An exponent is still possible: "12e2" reads as 1200.
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      expNegative = s[i] == '-';
      ++i;
    }
    if (i >= n || !isDigit(s[i])) {
      return std::nullopt;
    }
    constexpr std::int64_t kCap = 1'000'000'000'000;  // beyond any part length
    while (i < n && isDigit(s[i])) {
      // Stops accumulating once the cap is reached, so a very long exponent cannot overflow the
      // 64-bit value. The remaining digits are still consumed, because they must be valid for the
      // part to reach its end.
      if (exponent < kCap) {
        exponent = exponent * 10 + (s[i] - '0');
      }
      ++i;
    }
    if (expNegative) {
      exponent = -exponent;
    }
  }
  while (i < n && isJsonSpace(s[i])) {
    ++i;
  }
  if (i != n) {
    return std::nullopt;
  }
  // Tested before the sign and the shift, since both "-0" and "0e-5" are zero and would be refused
  // by the checks below.
  if (digits == "0") {
    return std::uint16_t{0};  // zero with any exponent, -0 included
  }
  if (negative) {
    return std::nullopt;
  }
  // Moves trailing zeros into the exponent so that a negative exponent can cancel them. "100e-2"
  // becomes digit 1 with shift 0, giving 1, while "10e-2" ends with shift -1 and is refused.
  std::size_t trailingZeros = 0;
  while (digits.size() > 1 && digits.back() == '0') {
    digits.remove_suffix(1);
    ++trailingZeros;
  }
  const std::int64_t shift = exponent + static_cast<std::int64_t>(trailingZeros);
  if (shift < 0) {
    return std::nullopt;  // the remaining digits end in a non-zero digit: not integral
  }
  // Bounds the work and the size before multiplying: at most five digits means at most 99999,
  // which fits in 32 bits. "7e4" passes here as 70000 and is refused by the range check further
  // down.
  if (static_cast<std::int64_t>(digits.size()) + shift > 5) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  for (std::int64_t k = 0; k < shift; ++k) {
    value *= 10;
  }
  if (value > kWord16Max) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// ---- the general integer reader used by readAppVersion ----

bool isReadSpace(char c) {
  // Wider than isJsonSpace by form feed and vertical tab, so the two readers differ in the white
  // space they accept.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isSymbolChar(char c) {
  static constexpr std::string_view kSymbols = "!@#$%&*+./<=>?\\^|:-~";
  return kSymbols.find(c) != std::string_view::npos;
}

// The value of `c` as a digit of `base` (at most 16), or -1.
int digitOf(char c, int base) {
  const int value = hexDigitValue(c);
  return value < base ? value : -1;
}

class IntegerReader {
 public:
  explicit IntegerReader(std::string_view s) : s_(s) {}

  // The whole text as one integer: the magnitude is capped just above 65535, so a value is in
  // range exactly when it is not negative-non-zero and not capped.
  std::optional<std::int64_t> readWhole() {
    auto v = expr(0);
    skipSpace();
    if (!v || i_ != s_.size()) {
      return std::nullopt;
    }
    return v;
  }

 private:
  // One above the largest accepted value. Once a number exceeds it, further digits keep it pinned
  // there, so a long digit string stays out of range without overflowing.
  static constexpr std::int64_t kCap = kWord16Max + 1;
  // Bounds the recursion in expr, so the input cannot choose the stack depth. 256 nested
  // parentheses are accepted and a 257th is refused.
  static constexpr int kMaxDepth = 256;

  void skipSpace() {
    while (i_ < s_.size() && isReadSpace(s_[i_])) {
      ++i_;
    }
  }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }

  // Reads either a parenthesised expression or an optionally negated literal. A minus sign may
  // stand inside parentheses, as in "(-0)", but not in front of them: "-(5)" fails because literal
  // needs a digit next.
  std::optional<std::int64_t> expr(int depth) {
    skipSpace();
    if (at('(')) {
      if (depth >= kMaxDepth) {
        return std::nullopt;
      }
      ++i_;
      auto v = expr(depth + 1);
      skipSpace();
      if (!v || !at(')')) {
        return std::nullopt;
      }
      ++i_;
      return v;
    }
    bool negative = false;
    if (at('-')) {
      // "-" must be a symbol of its own ("--1" or "-+1" is another symbol).
      if (i_ + 1 < s_.size() && isSymbolChar(s_[i_ + 1])) {
        return std::nullopt;
      }
      negative = true;
      ++i_;
      // White space may separate the sign from its digits, so "- 0" reads the same as "-0".
      skipSpace();
    }
    auto v = literal();
    if (!v) {
      return std::nullopt;
    }
    // A capped magnitude turns into -65536, which readWord16 refuses for being negative, so the
    // sign cannot bring an oversized number back into range.
    return negative ? -*v : *v;
  }

  std::optional<std::int64_t> literal() {
    if (i_ >= s_.size() || !isDigit(s_[i_])) {
      return std::nullopt;
    }
    int base = 10;
    if (s_[i_] == '0' && i_ + 2 < s_.size()) {
      const char marker = s_[i_ + 1];
      const char first = s_[i_ + 2];
      if ((marker == 'x' || marker == 'X') && digitOf(first, 16) >= 0) {
        base = 16;
      } else if ((marker == 'o' || marker == 'O') && digitOf(first, 8) >= 0) {
        base = 8;
      }
      if (base != 10) {
        i_ += 2;
      }
    }
    std::int64_t value = 0;
    for (int digit = 0; i_ < s_.size() && (digit = digitOf(s_[i_], base)) >= 0;) {
      value = value * base + digit;
      if (value > kCap) {
        value = kCap;
      }
      ++i_;
    }
    return value;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

std::optional<std::uint16_t> readWord16(std::string_view part) {
  auto v = IntegerReader(part).readWhole();
  // Negative zero has become plain 0 by now and passes; other negative values and capped ones are
  // refused here rather than wrapped by the cast.
  if (!v || *v < 0 || *v > static_cast<std::int64_t>(kWord16Max)) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*v);
}

// ---- modifiers ----

constexpr std::array<SemverRequestModifier, 7> kAllModifiers = {
    SemverRequestModifier::SVEquals,        SemverRequestModifier::SVLessThan,
    SemverRequestModifier::SVGreaterThan,   SemverRequestModifier::SVMinMinor,
    SemverRequestModifier::SVMinPatch,      SemverRequestModifier::SVLessThanEq,
    SemverRequestModifier::SVGreaterThanEq,
};
// Must equal the last index of kAllModifiers. The table has to keep the enum's declaration order,
// because the functions below use a modifier's number as its index.
constexpr int kLastModifierNumber = 6;

std::string modifierLocation() {
  // The line number comes from the header's constant, which is computed next to the enum, so this
  // text follows the enum when lines above it move.
  return "src/domain/version.hpp:" + std::to_string(kSemverRequestModifierLine) +
         ":1 in agent-0.0.0:agent::domain";
}

[[noreturn]] void enumerationError(std::string message) {
  throw ProgramError(std::move(message), modifierLocation());
}

// Walks the table from `from` towards `limit`, both ends included, and returns nothing if `from`
// already lies beyond it. Both must be valid indices, since they are what keeps k inside the
// table. The step must not be 0: that would take the descending test and push forever when from >=
// limit.
std::vector<SemverRequestModifier> modifiersByStep(int from, int step, int limit) {
  std::vector<SemverRequestModifier> out;
  for (int k = from; step > 0 ? k <= limit : k >= limit; k += step) {
    out.push_back(kAllModifiers[static_cast<std::size_t>(k)]);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// AppVersion

std::string renderAppVersion(std::uint16_t major, std::uint16_t minor, std::uint16_t patch) {
  std::string out = std::to_string(major);
  out += '.';
  out += std::to_string(minor);
  out += '.';
  out += std::to_string(patch);
  return out;
}

std::string renderAppVersion(const AppVersion& v) {
  return renderAppVersion(v.major, v.minor, v.patch);
}

std::string appVersionToText(const AppVersion& v) { return renderAppVersion(v); }

void showsPrec(int, const AppVersion& v, std::string& out) { out += renderAppVersion(v); }

bool eqAppVersion(const AppVersion& a, const AppVersion& b) { return a == b; }

std::strong_ordering compareAppVersion(const AppVersion& a, const AppVersion& b) { return a <=> b; }

void appVersionToJson(JsonWriter& w, const AppVersion& v) { w.string(renderAppVersion(v)); }

AppVersion parseAppVersionText(const JsonIn& at, std::string_view text) {
  // An empty text splits into one empty part, so it fails on the count rather than as a bad
  // number.
  const auto parts = splitDots(text);
  if (parts.size() != 3) {
    at.fail(std::string(kUnknownVersioning));
  }
  std::array<std::uint16_t, 3> numbers{};
  for (std::size_t k = 0; k < 3; ++k) {
    const auto n = jsonWord16(parts[k]);
    if (!n) {
      // The dereference below relies on fail not returning. The first bad part ends the reading,
      // so later parts are not examined.
      at.fail(std::string(kNonWord16Versioning));
    }
    numbers[k] = *n;
  }
  return AppVersion{numbers[0], numbers[1], numbers[2]};
}

JsonResult<AppVersion> parseAppVersionText(std::string_view text) {
  // The null document merely gives the reader a position to report failures at; the text itself
  // reaches it through the lambda.
  const nlohmann::json none;
  return runJsonReader(none, [&](const JsonIn& at) { return parseAppVersionText(at, text); });
}

AppVersion appVersionParser(const JsonIn& in) {
  return parseAppVersionText(in, in.requireString("app version"));
}

std::vector<AppVersion> appVersionListParser(const JsonIn& in) {
  return readList(in, appVersionParser);
}

std::optional<AppVersion> readAppVersion(std::string_view text) {
  const auto parts = splitDots(text);
  std::vector<std::uint16_t> numbers;
  // Converts the parts before checking their count; both failures give the same empty result, so
  // the order does not show. Compared with parseAppVersionText, "01.2.3" and "0x1.2.3" are read
  // here and refused there, while "1e2.0.0" is refused here and read there as 100.0.0.
  for (const auto part : parts) {
    const auto n = readWord16(part);
    if (!n) {
      return std::nullopt;
    }
    numbers.push_back(*n);
  }
  if (numbers.size() != 3) {
    return std::nullopt;
  }
  return AppVersion{numbers[0], numbers[1], numbers[2]};
}

AppVersion appVersionFromString(std::string_view text) {
  if (auto v = readAppVersion(text)) {
    return *v;
  }
  // The location is left empty, unlike in the enumeration errors, so the message with the rejected
  // text is what identifies the failure.
  throw ProgramError("Invalid App Version: " + std::string(text), "");
}

// ---------------------------------------------------------------------------------------------
// SemverRequestModifier

std::string_view renderSemverRequestModifier(SemverRequestModifier m) {
  // The returned views refer to string literals, so they stay valid for the whole run.
  // parseSemverRequestModifierText compares against these same texts, so a changed symbol changes
  // what is read as well as what is written.
  switch (m) {
    case SemverRequestModifier::SVEquals:
      return "=";
    case SemverRequestModifier::SVLessThan:
      return "<";
    case SemverRequestModifier::SVGreaterThan:
      return ">";
    case SemverRequestModifier::SVMinMinor:
      return "~";
    case SemverRequestModifier::SVMinPatch:
      return "^";
    case SemverRequestModifier::SVLessThanEq:
      return "<=";
    case SemverRequestModifier::SVGreaterThanEq:
      return ">=";
  }
  return "^";
}

std::string showsSemverRequestModifier(SemverRequestModifier m, std::string_view tail) {
  std::string out(renderSemverRequestModifier(m));
  out += tail;
  return out;
}

void showsPrec(int, SemverRequestModifier m, std::string& out) {
  out += renderSemverRequestModifier(m);
}

SemverRequestModifier parseSemverRequestModifierText(const JsonIn& at, std::string_view text) {
  // The empty text needs its own case because no modifier renders as "". It is what a requirement
  // without a symbol, such as "1.2.3", passes in.
  if (text.empty() || text == "^") {
    return SemverRequestModifier::SVMinPatch;
  }
  // Compares whole texts, not prefixes, so ">=" cannot be taken for ">" and the table order does
  // not matter.
  for (const auto m : kAllModifiers) {
    if (text == renderSemverRequestModifier(m)) {
      return m;
    }
  }
  at.fail(std::string(kInvalidModifier));
}

JsonResult<SemverRequestModifier> parseSemverRequestModifierText(std::string_view text) {
  const nlohmann::json none;
  return runJsonReader(none,
                       [&](const JsonIn& at) { return parseSemverRequestModifierText(at, text); });
}

SemverRequestModifier semverRequestModifierParser(const JsonIn& in) {
  return parseSemverRequestModifierText(in, in.requireString("semver request modifier"));
}

std::vector<SemverRequestModifier> semverRequestModifierListParser(const JsonIn& in) {
  return readList(in, semverRequestModifierParser);
}

int semverRequestModifierToNumber(SemverRequestModifier m) { return static_cast<int>(m); }

SemverRequestModifier semverRequestModifierFromNumber(std::int64_t n) {
  // Checked on the 64-bit value before it is narrowed to an index, so a huge number cannot wrap
  // into the range. -1 and 7 are the nearest refused values.
  if (n < 0 || n > kLastModifierNumber) {
    enumerationError("toEnum{SemverRequestModifier}: tag (" + std::to_string(n) +
                     ") is outside of enumeration's range (0," +
                     std::to_string(kLastModifierNumber) + ")");
  }
  return kAllModifiers[static_cast<std::size_t>(n)];
}

SemverRequestModifier nextSemverRequestModifier(SemverRequestModifier m) {
  // Has to come before the lookup: the last modifier would index entry 7, one past the end of the
  // table.
  if (m == kLastSemverRequestModifier) {
    enumerationError(
        "succ{SemverRequestModifier}: tried to take `succ' of last tag in enumeration");
  }
  return kAllModifiers[static_cast<std::size_t>(semverRequestModifierToNumber(m) + 1)];
}

SemverRequestModifier previousSemverRequestModifier(SemverRequestModifier m) {
  // Keeps the index below from becoming -1, which the cast would turn into a huge unsigned number.
  if (m == kFirstSemverRequestModifier) {
    enumerationError(
        "pred{SemverRequestModifier}: tried to take `pred' of first tag in enumeration");
  }
  return kAllModifiers[static_cast<std::size_t>(semverRequestModifierToNumber(m) - 1)];
}

std::vector<SemverRequestModifier> semverRequestModifiersFrom(SemverRequestModifier a) {
  // From SVMinMinor (3) this gives numbers 3, 4, 5 and 6.
  return modifiersByStep(semverRequestModifierToNumber(a), 1, kLastModifierNumber);
}

std::vector<SemverRequestModifier> semverRequestModifiersFromTo(SemverRequestModifier a,
                                                                SemverRequestModifier c) {
  // If `a` comes after `c` the list is empty; the order is not reversed.
  return modifiersByStep(semverRequestModifierToNumber(a), 1, semverRequestModifierToNumber(c));
}

std::vector<SemverRequestModifier> semverRequestModifiersFromThen(SemverRequestModifier a,
                                                                  SemverRequestModifier b) {
  const int na = semverRequestModifierToNumber(a);
  // The distance from `a` to `b` sets both stride and direction. SVEquals then SVGreaterThan (0,
  // 2) gives 0, 2, 4, 6; SVMinPatch then SVMinMinor (4, 3) counts down 4, 3, 2, 1, 0.
  const int step = semverRequestModifierToNumber(b) - na;
  if (step == 0) {
    enumerationError("enumFromThen{SemverRequestModifier}: a step of 0 gives an endless list");
  }
  // The direction picks the end to run to; with the wrong one the list would come out empty or
  // hold only `a`.
  return modifiersByStep(na, step, step > 0 ? kLastModifierNumber : 0);
}

std::vector<SemverRequestModifier> semverRequestModifiersFromThenTo(SemverRequestModifier a,
                                                                    SemverRequestModifier b,
                                                                    SemverRequestModifier c) {
  const int na = semverRequestModifierToNumber(a);
  const int nb = semverRequestModifierToNumber(b);
  const int nc = semverRequestModifierToNumber(c);
  const int step = nb - na;
  // Both outcomes must be settled before modifiersByStep is called, since it has no end for a zero
  // step once na >= nc.
  if (step == 0) {
    if (na > nc) {
      return {};
    }
    enumerationError("enumFromThenTo{SemverRequestModifier}: a step of 0 gives an endless list");
  }
  if (step > 0) {
    // When `b` already lies past `c`, only `a` can belong to the list, and only if it is not past
    // `c` itself. Numbers 1, 4, 3 give just 1, while 0, 2, 5 step through 0, 2, 4.
    if (nb <= nc) {
      return modifiersByStep(na, step, nc);
    }
    return na <= nc ? std::vector<SemverRequestModifier>{a} : std::vector<SemverRequestModifier>{};
  }
  // The same rules mirrored for counting down: 6, 4, 1 gives 6, 4, 2, since the next value, 0,
  // lies below the limit.
  if (nb >= nc) {
    return modifiersByStep(na, step, nc);
  }
  return na >= nc ? std::vector<SemverRequestModifier>{a} : std::vector<SemverRequestModifier>{};
}

// ---------------------------------------------------------------------------------------------
// AppVersionSpecification

std::string showsAppVersionSpecification(SemverRequestModifier m, const AppVersion& v) {
  std::string out(renderSemverRequestModifier(m));
  out += renderAppVersion(v);
  return out;
}

std::string showsAppVersionSpecificationFields(SemverRequestModifier m, const AppVersion& v,
                                               std::string_view tail) {
  std::string out = showsAppVersionSpecification(m, v);
  out += tail;
  return out;
}

std::string renderAppVersionSpecification(const AppVersionSpecification& s) {
  return showsAppVersionSpecification(s.appVersionSpecificationModifier,
                                      s.appVersionSpecificationVersion);
}

void showsPrec(int, const AppVersionSpecification& s, std::string& out) {
  out += renderAppVersionSpecification(s);
}

bool eqAppVersionSpecification(const AppVersionSpecification& a, const AppVersionSpecification& b) {
  return a == b;
}

void appVersionSpecificationToJson(JsonWriter& w, const AppVersionSpecification& s) {
  w.string(renderAppVersionSpecification(s));
}

std::string_view appVersionSpecParserName() { return kAppVersionSpecParserName; }

AppVersionSpecification appVersionSpecificationParser(const JsonIn& at, std::string_view text) {
  // Finds the cut between symbol and version. For ">=1.2.3" it is 2; for "1.2.3" it is 0, which
  // leaves an empty modifier. A space or minus sign before the first digit falls into the modifier
  // part and is refused there. Without any digit the cut is the text's length, so the version part
  // is empty and fails on its count.
  std::size_t firstDigit = 0;
  while (firstDigit < text.size() && !isDigit(text[firstDigit])) {
    ++firstDigit;
  }
  // Keep this ahead of the modifier: "!1.2" has both parts wrong and is reported as "unknown
  // versioning".
  const AppVersion version = parseAppVersionText(at, text.substr(firstDigit));
  const SemverRequestModifier modifier =
      parseSemverRequestModifierText(at, text.substr(0, firstDigit));
  return AppVersionSpecification{modifier, version};
}

JsonResult<AppVersionSpecification> appVersionSpecificationParser(std::string_view text) {
  const nlohmann::json none;
  return runJsonReader(none,
                       [&](const JsonIn& at) { return appVersionSpecificationParser(at, text); });
}

AppVersionSpecification appVersionSpecificationValueParser(const JsonIn& in) {
  return appVersionSpecificationParser(in, in.requireString(kAppVersionSpecParserName));
}

std::vector<AppVersionSpecification> appVersionSpecificationListParser(const JsonIn& in) {
  return readList(in, appVersionSpecificationValueParser);
}

bool satisfiesSpecWorker(std::uint16_t candidateMajor, std::uint16_t candidateMinor,
                         std::uint16_t candidatePatch, SemverRequestModifier modifier,
                         std::uint16_t requiredMajor, std::uint16_t requiredMinor,
                         std::uint16_t requiredPatch) {
  const AppVersion c{candidateMajor, candidateMinor, candidatePatch};
  const AppVersion r{requiredMajor, requiredMinor, requiredPatch};
  // The full comparisons are numeric, component by component, so 1.10.0 is greater than 1.9.0. The
  // two range forms fix leading components instead: with 1.2.3 required, "~" accepts 1.9.0 and
  // also 1.2.0, because it ignores the patch, while "^" accepts 1.2.9 but neither 1.2.2 nor 1.3.0.
  switch (modifier) {
    case SemverRequestModifier::SVEquals:
      return c == r;
    case SemverRequestModifier::SVLessThan:
      return c < r;
    case SemverRequestModifier::SVGreaterThan:
      return c > r;
    case SemverRequestModifier::SVMinMinor:
      return c.major == r.major && c.minor >= r.minor;
    case SemverRequestModifier::SVMinPatch:
      return c.major == r.major && c.minor == r.minor && c.patch >= r.patch;
    case SemverRequestModifier::SVLessThanEq:
      return c <= r;
    case SemverRequestModifier::SVGreaterThanEq:
      return c >= r;
  }
  return false;
}

bool satisfiesSpec(const AppVersion& candidate, const AppVersionSpecification& spec) {
  const AppVersion& r = spec.appVersionSpecificationVersion;
  return satisfiesSpecWorker(candidate.major, candidate.minor, candidate.patch,
                             spec.appVersionSpecificationModifier, r.major, r.minor, r.patch);
}

std::uint16_t versionComponentDistance(std::uint16_t a, std::uint16_t b) {
  // Subtracts in signed 32 bits so that a smaller `a` gives a true negative: 2 and 5 give -3, then
  // 3, where a 16-bit wrap would give 65533. The largest distance, 65535, still fits the result.
  const std::int32_t d = static_cast<std::int32_t>(a) - static_cast<std::int32_t>(b);
  return static_cast<std::uint16_t>(d < 0 ? -d : d);
}

AppVersion versionDistance(const AppVersion& a, const AppVersion& b) {
  // Each component is measured on its own, without borrowing: 2.0.0 and 1.9.0 are 1.9.0 apart. The
  // result does not depend on the argument order.
  return AppVersion{versionComponentDistance(a.major, b.major),
                    versionComponentDistance(a.minor, b.minor),
                    versionComponentDistance(a.patch, b.patch)};
}

}  // namespace agent::domain
