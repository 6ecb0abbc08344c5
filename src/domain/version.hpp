#pragma once
// App versions (three unsigned 16-bit numbers), the seven version-range modifiers, version
// requirements such as ">=0.0.0" and the rule by which a version satisfies one.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json_read.hpp"
#include "domain/json_write.hpp"

namespace agent::domain {

// ---------------------------------------------------------------------------------------------
// AppVersion

struct AppVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t patch = 0;

  // Lexicographic on (major, minor, patch), numbers compared as numbers.
  friend auto operator<=>(const AppVersion&, const AppVersion&) = default;
};

// "major.minor.patch" in decimal, e.g. "0.1.10".
std::string renderAppVersion(std::uint16_t major, std::uint16_t minor, std::uint16_t patch);
std::string renderAppVersion(const AppVersion& v);
std::string appVersionToText(const AppVersion& v);
// The display form is the text form, never in parentheses.
void showsPrec(int prec, const AppVersion& v, std::string& out);

bool eqAppVersion(const AppVersion& a, const AppVersion& b);
std::strong_ordering compareAppVersion(const AppVersion& a, const AppVersion& b);

// JSON: a string holding the text form.
void appVersionToJson(JsonWriter& w, const AppVersion& v);

// The strict text reader, inside a reading: exactly three "."-separated parts, each a JSON number
// (JSON white space around it allowed) with an integral value 0..65535. Fails at `at`'s path with
// "unknown versioning" (not three parts) or "non word16 versioning" (a part is no such number).
AppVersion parseAppVersionText(const JsonIn& at, std::string_view text);
// The same reader on a text of its own (failure path "$").
JsonResult<AppVersion> parseAppVersionText(std::string_view text);

// The JSON reader "app version": a JSON string read with parseAppVersionText.
AppVersion appVersionParser(const JsonIn& in);
// The list reader "[a]" of app versions.
std::vector<AppVersion> appVersionListParser(const JsonIn& in);

// The reader of the app-manager tool's plain version output: three "."-separated integers in the
// general integer syntax (white space around, a minus sign, decimal with leading zeros, 0x/0o
// forms, enclosing parentheses). Gives no reading unless there are exactly three parts and each
// part's value lies within 0..65535 (values outside are refused, not wrapped).
std::optional<AppVersion> readAppVersion(std::string_view text);

// A version written as a constant in our own source; a text that does not read is a ProgramError
// "Invalid App Version: <text>".
AppVersion appVersionFromString(std::string_view text);

// ---------------------------------------------------------------------------------------------
// SemverRequestModifier

// Declaration order is the enumeration order (numbers 0..6). The line constant names where the
// enumeration is defined, for the location text of its program errors.
inline constexpr int kSemverRequestModifierLine = __LINE__ + 1;
enum class SemverRequestModifier {
  SVEquals,         // "="
  SVLessThan,       // "<"
  SVGreaterThan,    // ">"
  SVMinMinor,       // "~"  same major, minor at least
  SVMinPatch,       // "^"  same major and minor, patch at least
  SVLessThanEq,     // "<="
  SVGreaterThanEq,  // ">="
};

inline constexpr SemverRequestModifier kFirstSemverRequestModifier =
    SemverRequestModifier::SVEquals;
inline constexpr SemverRequestModifier kLastSemverRequestModifier =
    SemverRequestModifier::SVGreaterThanEq;

std::string_view renderSemverRequestModifier(SemverRequestModifier m);
std::string showsSemverRequestModifier(SemverRequestModifier m, std::string_view tail);
void showsPrec(int prec, SemverRequestModifier m, std::string& out);

// The whole text must be "", "=", "<", ">", "~", "^", "<=" or ">=" ("" reads as SVMinPatch);
// anything else fails with "invalid semver request modifier".
SemverRequestModifier parseSemverRequestModifierText(const JsonIn& at, std::string_view text);
JsonResult<SemverRequestModifier> parseSemverRequestModifierText(std::string_view text);
// The JSON reader "semver request modifier" and its list reader "[a]".
SemverRequestModifier semverRequestModifierParser(const JsonIn& in);
std::vector<SemverRequestModifier> semverRequestModifierListParser(const JsonIn& in);

// Enumeration. The failing cases throw ProgramError.
int semverRequestModifierToNumber(SemverRequestModifier m);
SemverRequestModifier semverRequestModifierFromNumber(std::int64_t n);
SemverRequestModifier nextSemverRequestModifier(SemverRequestModifier m);
SemverRequestModifier previousSemverRequestModifier(SemverRequestModifier m);
std::vector<SemverRequestModifier> semverRequestModifiersFrom(SemverRequestModifier a);
std::vector<SemverRequestModifier> semverRequestModifiersFromTo(SemverRequestModifier a,
                                                                SemverRequestModifier c);
// A step of 0 (a == b) would be endless and is refused with a ProgramError.
std::vector<SemverRequestModifier> semverRequestModifiersFromThen(SemverRequestModifier a,
                                                                  SemverRequestModifier b);
// A step of 0 is refused with a ProgramError when the list would be endless (n(a) <= n(c)) and
// gives the empty list otherwise.
std::vector<SemverRequestModifier> semverRequestModifiersFromThenTo(SemverRequestModifier a,
                                                                    SemverRequestModifier b,
                                                                    SemverRequestModifier c);

// ---------------------------------------------------------------------------------------------
// AppVersionSpecification

struct AppVersionSpecification {
  SemverRequestModifier appVersionSpecificationModifier = SemverRequestModifier::SVMinPatch;
  AppVersion appVersionSpecificationVersion;

  bool operator==(const AppVersionSpecification&) const = default;
};

// Modifier text followed by the version text, e.g. ">=0.0.0", "^1.2.3". Also the display form.
std::string renderAppVersionSpecification(const AppVersionSpecification& s);
std::string showsAppVersionSpecification(SemverRequestModifier m, const AppVersion& v);
std::string showsAppVersionSpecificationFields(SemverRequestModifier m, const AppVersion& v,
                                               std::string_view tail);
void showsPrec(int prec, const AppVersionSpecification& s, std::string& out);

bool eqAppVersionSpecification(const AppVersionSpecification& a, const AppVersionSpecification& b);

// JSON: a string holding the text form.
void appVersionSpecificationToJson(JsonWriter& w, const AppVersionSpecification& s);

// The reader's name in kind messages.
inline constexpr std::string_view kAppVersionSpecParserName = "app version spec";
std::string_view appVersionSpecParserName();

// The text reader: the text before the first ASCII digit is the modifier part, the rest the
// version part. The version part is read first (its failure wins), then the modifier part.
AppVersionSpecification appVersionSpecificationParser(const JsonIn& at, std::string_view text);
JsonResult<AppVersionSpecification> appVersionSpecificationParser(std::string_view text);
// The JSON reader "app version spec" and its list reader "[a]".
AppVersionSpecification appVersionSpecificationValueParser(const JsonIn& in);
std::vector<AppVersionSpecification> appVersionSpecificationListParser(const JsonIn& in);

// Whether `candidate` satisfies the version requirement.
bool satisfiesSpec(const AppVersion& candidate, const AppVersionSpecification& spec);
bool satisfiesSpecWorker(std::uint16_t candidateMajor, std::uint16_t candidateMinor,
                         std::uint16_t candidatePatch, SemverRequestModifier modifier,
                         std::uint16_t requiredMajor, std::uint16_t requiredMinor,
                         std::uint16_t requiredPatch);

// |a - b| without wrap-around.
std::uint16_t versionComponentDistance(std::uint16_t a, std::uint16_t b);
AppVersion versionDistance(const AppVersion& a, const AppVersion& b);

}  // namespace agent::domain
