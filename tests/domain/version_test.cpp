#include "domain/version.hpp"

#include <gtest/gtest.h>

#include "domain/program_error.hpp"
#include "domain/show.hpp"

namespace agent::domain {
namespace {

using M = SemverRequestModifier;
using nlohmann::json;

// Keeps the tables short. The parameters are 16 bits wide, so a literal above 65535 would wrap
// before it got into the version; out-of-range input has to be tested as text.
AppVersion v(std::uint16_t a, std::uint16_t b, std::uint16_t c) { return AppVersion{a, b, c}; }

// Gives a printable outcome for assertion messages, whether or not the reading succeeded.
std::string failureOf(const JsonResult<AppVersion>& r) { return r ? "ok" : r.error().message; }

TEST(AppVersionText, ReadsStrictForms) {
  struct Case {
    std::string text;
    std::optional<AppVersion> want;
    std::string failure;
  };
  // The number of dot-separated parts is judged first: anything but three is "unknown versioning",
  // even for "a.b.c.d". With three parts, each must be a number as JSON writes it, with blanks,
  // tabs or line ends allowed around it, so 01, +1 and 0x1 fail. Exponents are worked out exactly:
  // 100e-2 is 1 and 6553500000e-5 is 65535, but 15e-1 is 1.5 and therefore refused. A huge
  // exponent on zero is still zero.
  const Case cases[] = {
      {"0.0.0", v(0, 0, 0), ""},
      {"0.1.10", v(0, 1, 10), ""},
      {"65535.65535.65535", v(65535, 65535, 65535), ""},
      {"1.2.3\n", v(1, 2, 3), ""},
      {" 1 . 2 .\t3\r", v(1, 2, 3), ""},
      {"1e2.0.0", v(100, 0, 0), ""},
      {"100e-2.0E0.-0", v(1, 0, 0), ""},
      {"0e999999999999.0.0", v(0, 0, 0), ""},
      {"6553500000e-5.0.0", v(65535, 0, 0), ""},
      {"65536.0.0", std::nullopt, "non word16 versioning"},
      {"1e999999999.0.0", std::nullopt, "non word16 versioning"},
      {"15e-1.0.0", std::nullopt, "non word16 versioning"},
      {"1.2", std::nullopt, "unknown versioning"},
      {"1.2.3.4", std::nullopt, "unknown versioning"},
      {"latest", std::nullopt, "unknown versioning"},
      {"", std::nullopt, "unknown versioning"},
      {"a.b.c.d", std::nullopt, "unknown versioning"},
      {"1..3", std::nullopt, "non word16 versioning"},
      {"v1.2.3", std::nullopt, "non word16 versioning"},
      {"1.2.3-beta", std::nullopt, "non word16 versioning"},
      {"01.2.3", std::nullopt, "non word16 versioning"},
      {"+1.2.3", std::nullopt, "non word16 versioning"},
      {"0x1.2.3", std::nullopt, "non word16 versioning"},
      {"-1.2.3", std::nullopt, "non word16 versioning"},
      {"\"1\".2.3", std::nullopt, "non word16 versioning"},
      {"1 2.2.3", std::nullopt, "non word16 versioning"},
      {"1e.2.3", std::nullopt, "non word16 versioning"},
      {"1.2.3\f", std::nullopt, "non word16 versioning"},
  };
  for (const auto& c : cases) {
    const auto r = parseAppVersionText(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << failureOf(r);
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.failure) << c.text;
      // Plain text has no place within a JSON document, so the path stays empty.
      EXPECT_TRUE(r.error().path.empty());
    }
  }
}

TEST(AppVersionText, RendersAndRoundTrips) {
  EXPECT_EQ(renderAppVersion(0, 1, 10), "0.1.10");
  EXPECT_EQ(renderAppVersion(v(65535, 0, 7)), "65535.0.7");
  // Rendering yields plain decimal digits, which the strict reader must accept again, at both ends
  // of the range too.
  for (const auto& x : {v(0, 0, 0), v(65535, 65535, 65535), v(3, 0, 12)}) {
    EXPECT_EQ(*parseAppVersionText(renderAppVersion(x)), x);
  }
  // The display form ignores the precedence.
  std::string out;
  showsPrec(11, v(1, 2, 3), out);
  EXPECT_EQ(out, "1.2.3");
  EXPECT_EQ(showList(std::vector<AppVersion>{v(1, 2, 3), v(0, 0, 1)}), "[1.2.3,0.0.1]");
  EXPECT_EQ(showList(std::vector<AppVersion>{}), "[]");
}

TEST(AppVersionJson, ReadersReportKindAndPath) {
  auto one = [](const json& j) { return runJsonReader(j, appVersionParser); };
  auto list = [](const json& j) { return runJsonReader(j, appVersionListParser); };
  EXPECT_EQ(*one(json("2.10.0")), v(2, 10, 0));
  EXPECT_EQ(one(json(1)).error().message, "expected app version, encountered Number");
  EXPECT_EQ(one(json(nullptr)).error().message, "expected app version, encountered Null");
  EXPECT_EQ(one(json::array()).error().message, "expected app version, encountered Array");
  EXPECT_EQ(one(json("1.2")).error().message, "unknown versioning");

  // The first element is valid, yet the list as a whole fails, and the path points at index 1.
  const auto bad = list(json::array({"1.0.0", "2.0"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (JsonFailure{{std::size_t{1}}, "unknown versioning"}));
  EXPECT_EQ(list(json("1.0.0")).error().message, "expected [a], encountered String");
  EXPECT_TRUE(list(json::array())->empty());
  EXPECT_EQ(*list(json::array({"1.0.0", "0.0.2"})),
            (std::vector<AppVersion>{v(1, 0, 0), v(0, 0, 2)}));
}

TEST(AppVersionJson, StringsOfTheTextForm) {
  EXPECT_EQ(jsonText(v(1, 2, 3), appVersionToJson), "\"1.2.3\"");
  const std::vector<AppVersion> xs{v(1, 2, 3), v(0, 0, 1)};
  std::string streamed;
  JsonWriter w(streamed);
  writeJsonArray(w, xs, appVersionToJson);
  EXPECT_EQ(streamed, "[\"1.2.3\",\"0.0.1\"]");
}

TEST(ReadAppVersion, ReadsToolOutputAndRefusesOutOfRange) {
  struct Case {
    std::string text;
    std::optional<AppVersion> want;
  };
  const Case cases[] = {
      {"1.2.3", v(1, 2, 3)},
      {"0.1.5\n", v(0, 1, 5)},
      {"01.02.03", v(1, 2, 3)},
      {" ( 1 ) .((2)).0x1F", v(1, 2, 31)},
      {"0o17.0X0a.-0", v(15, 10, 0)},
      {"(- 0).0.0", v(0, 0, 0)},
      {"65535.0.0", v(65535, 0, 0)},
      // Outside 0..65535: no reading (the value is not wrapped to 4464 or 65535).
      {"70000.0.1", std::nullopt},
      {"-1.0.0", std::nullopt},
      {"99999999999999999999999.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1e2.0.0", std::nullopt},
      {"-(1).0.0", std::nullopt},
      {"--1.0.0", std::nullopt},
      {"(1.0.0)", std::nullopt},
      {"0x.0.0", std::nullopt},
      // A digit at or above the literal's base ends the literal, so the part is not read whole.
      {"0xfF.0.0", v(255, 0, 0)},
      {"0o8.0.0", std::nullopt},
      {"0o18.0.0", std::nullopt},
      {"0xfg.0.0", std::nullopt},
      {"(1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readAppVersion(c.text), c.want) << c.text;
  }
  EXPECT_EQ(appVersionFromString("0.0.0"), v(0, 0, 0));
  try {
    appVersionFromString("1.x.0");
    FAIL();
  } catch (const ProgramError& e) {
    EXPECT_STREQ(e.what(), "Invalid App Version: 1.x.0");
  }
}

TEST(AppVersionOrder, ComparesNumbersLexicographically) {
  // As text, "1.10.0" would sort before "1.9.0"; the comparison has to be by number. The first
  // component that differs decides, so 2.0.0 beats 1.65535.65535.
  EXPECT_GT(v(1, 10, 0), v(1, 9, 0));
  EXPECT_GT(v(2, 0, 0), v(1, 65535, 65535));
  EXPECT_GT(v(0, 0, 1), v(0, 0, 0));
  EXPECT_EQ(compareAppVersion(v(1, 2, 3), v(1, 2, 3)), std::strong_ordering::equal);
  EXPECT_FALSE(eqAppVersion(v(1, 2, 3), v(1, 2, 4)));
  EXPECT_EQ(std::max(v(1, 2, 3), v(1, 3, 0)), v(1, 3, 0));
}

TEST(SemverModifier, TextReaderTakesWholeEntriesOnly) {
  // Empty text is a valid entry with the same meaning as ^, which is how a bare version gets its
  // modifier.
  const std::pair<std::string, M> good[] = {
      {"", M::SVMinPatch},     {"=", M::SVEquals},         {"<", M::SVLessThan},
      {">", M::SVGreaterThan}, {"~", M::SVMinMinor},       {"^", M::SVMinPatch},
      {"<=", M::SVLessThanEq}, {">=", M::SVGreaterThanEq},
  };
  for (const auto& [text, want] : good) {
    EXPECT_EQ(*parseSemverRequestModifierText(text), want) << text;
  }
  // The text must equal an entry exactly. Blanks are not trimmed, a valid beginning such as the =
  // in == is not enough, and the enumerator's own name is not a text form.
  for (const std::string bad : {" ", " >=", ">= ", "==", "=>", "=<", "~>", "^^", "SVEquals"}) {
    const auto r = parseSemverRequestModifierText(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid semver request modifier");
  }
  // Every text form reads back as its value; display ignores precedence.
  for (const auto m : semverRequestModifiersFrom(kFirstSemverRequestModifier)) {
    EXPECT_EQ(*parseSemverRequestModifierText(renderSemverRequestModifier(m)), m);
  }
  EXPECT_EQ(showsSemverRequestModifier(M::SVGreaterThanEq, "x"), ">=x");
  EXPECT_EQ(showList(std::vector<M>{M::SVEquals, M::SVLessThanEq}), "[=,<=]");
  EXPECT_EQ(showList(std::vector<M>{}), "[]");
}

TEST(SemverModifier, JsonReaders) {
  auto one = [](const json& j) { return runJsonReader(j, semverRequestModifierParser); };
  auto list = [](const json& j) { return runJsonReader(j, semverRequestModifierListParser); };
  EXPECT_EQ(*one(json("~")), M::SVMinMinor);
  EXPECT_EQ(one(json(1)).error().message, "expected semver request modifier, encountered Number");
  EXPECT_EQ(one(json(true)).error().message,
            "expected semver request modifier, encountered Boolean");
  EXPECT_EQ(one(json::array()).error().message,
            "expected semver request modifier, encountered Array");
  EXPECT_EQ(*list(json::array({"=", "<", "^"})),
            (std::vector<M>{M::SVEquals, M::SVLessThan, M::SVMinPatch}));
  // The failure carries the index of the bad element, and its message names the modifier rather
  // than the list.
  EXPECT_EQ(
      list(json::array({">=", 3})).error(),
      (JsonFailure{{std::size_t{1}}, "expected semver request modifier, encountered Number"}));
  EXPECT_EQ(list(json(">=")).error().message, "expected [a], encountered String");
}

TEST(SemverModifier, EnumerationAndProgramErrors) {
  // The order behind these functions is =, <, >, ~, ^, <=, >=, numbered 0 to 6. Stepping and
  // ranges depend on it, so moving an enumerator changes their results.
  EXPECT_EQ(nextSemverRequestModifier(M::SVMinPatch), M::SVLessThanEq);
  EXPECT_EQ(previousSemverRequestModifier(M::SVLessThanEq), M::SVMinPatch);
  EXPECT_EQ(nextSemverRequestModifier(M::SVLessThanEq), M::SVGreaterThanEq);
  EXPECT_EQ(previousSemverRequestModifier(M::SVLessThan), M::SVEquals);
  EXPECT_EQ(semverRequestModifierFromNumber(0), M::SVEquals);
  EXPECT_EQ(semverRequestModifierFromNumber(6), M::SVGreaterThanEq);
  for (int n = 0; n <= 6; ++n) {
    EXPECT_EQ(semverRequestModifierToNumber(semverRequestModifierFromNumber(n)), n);
  }

  // Runs f and returns the message and the display text of the ProgramError it throws. If nothing
  // is thrown, "no error" comes back, which makes the comparison fail with a readable value.
  auto messageOf = [](auto&& f) -> std::pair<std::string, std::string> {
    try {
      f();
    } catch (const ProgramError& e) {
      return {e.message(), e.display()};
    }
    return {"no error", ""};
  };
  const auto succ = messageOf([] { nextSemverRequestModifier(M::SVGreaterThanEq); });
  EXPECT_EQ(succ.first,
            "succ{SemverRequestModifier}: tried to take `succ' of last tag in enumeration");
  // The display text is the message, a line break and then more detail that mentions version.hpp,
  // with no line break at the end. Only the beginning is compared, so the rest of the detail may
  // change.
  EXPECT_EQ(succ.second.rfind(succ.first + "\n", 0), 0u);
  EXPECT_NE(succ.second.back(), '\n');
  EXPECT_NE(succ.second.find("version.hpp"), std::string::npos);
  EXPECT_EQ(messageOf([] { previousSemverRequestModifier(M::SVEquals); }).first,
            "pred{SemverRequestModifier}: tried to take `pred' of first tag in enumeration");
  // 7 and -1 are the nearest numbers outside 0 to 6, and the message repeats the one that was
  // given.
  EXPECT_EQ(messageOf([] { semverRequestModifierFromNumber(7); }).first,
            "toEnum{SemverRequestModifier}: tag (7) is outside of enumeration's range (0,6)");
  EXPECT_EQ(messageOf([] { semverRequestModifierFromNumber(-1); }).first,
            "toEnum{SemverRequestModifier}: tag (-1) is outside of enumeration's range (0,6)");
}

TEST(SemverModifier, Ranges) {
  using V = std::vector<M>;
  EXPECT_EQ(semverRequestModifiersFrom(M::SVLessThanEq), (V{M::SVLessThanEq, M::SVGreaterThanEq}));
  EXPECT_EQ(semverRequestModifiersFrom(M::SVGreaterThanEq), (V{M::SVGreaterThanEq}));
  EXPECT_EQ(semverRequestModifiersFrom(M::SVEquals).size(), 7u);
  // The start, number 2, already lies past the end, number 1, so the range is empty and not
  // reversed.
  EXPECT_EQ(semverRequestModifiersFromTo(M::SVGreaterThan, M::SVLessThan), V{});
  EXPECT_EQ(semverRequestModifiersFromTo(M::SVMinMinor, M::SVMinMinor), V{M::SVMinMinor});
  // The second argument sets the step. From 0 then 2 the range runs 0, 2, 4, 6; from 6 then 4 it
  // runs downwards as 6, 4, 2, 0; from 1 then 3 it stops at 5, because 7 does not exist.
  EXPECT_EQ(semverRequestModifiersFromThen(M::SVEquals, M::SVGreaterThan),
            (V{M::SVEquals, M::SVGreaterThan, M::SVMinPatch, M::SVGreaterThanEq}));
  EXPECT_EQ(semverRequestModifiersFromThen(M::SVGreaterThanEq, M::SVMinPatch),
            (V{M::SVGreaterThanEq, M::SVMinPatch, M::SVGreaterThan, M::SVEquals}));
  EXPECT_EQ(semverRequestModifiersFromThen(M::SVLessThan, M::SVMinMinor),
            (V{M::SVLessThan, M::SVMinMinor, M::SVLessThanEq}));
  EXPECT_EQ(semverRequestModifiersFromThenTo(M::SVEquals, M::SVLessThan, M::SVMinMinor),
            (V{M::SVEquals, M::SVLessThan, M::SVGreaterThan, M::SVMinMinor}));
  // The numbers are 6 then 4 with a bound of 1: 2 is still included and 0 is past it. The bound
  // need not be hit exactly.
  EXPECT_EQ(semverRequestModifiersFromThenTo(M::SVGreaterThanEq, M::SVMinPatch, M::SVLessThan),
            (V{M::SVGreaterThanEq, M::SVMinPatch, M::SVGreaterThan}));
  // The second value is not included for its own sake: with 0 then 3 and a bound of 2, only the
  // start remains.
  EXPECT_EQ(semverRequestModifiersFromThenTo(M::SVEquals, M::SVMinMinor, M::SVGreaterThan),
            V{M::SVEquals});
  EXPECT_EQ(semverRequestModifiersFromThenTo(M::SVMinMinor, M::SVEquals, M::SVLessThan),
            V{M::SVMinMinor});
  // Steps upwards from 3 while the bound is 1, so even the start is past it and nothing is
  // returned.
  EXPECT_EQ(semverRequestModifiersFromThenTo(M::SVMinMinor, M::SVGreaterThanEq, M::SVLessThan),
            V{});
  // A step of 0: empty when the bound is below the start, refused when it would be endless.
  EXPECT_EQ(semverRequestModifiersFromThenTo(M::SVMinMinor, M::SVMinMinor, M::SVLessThan), V{});
  EXPECT_THROW(semverRequestModifiersFromThenTo(M::SVLessThan, M::SVLessThan, M::SVMinMinor),
               ProgramError);
  // Without a bound, repeating the same value would never end, so this is refused too.
  EXPECT_THROW(semverRequestModifiersFromThen(M::SVLessThan, M::SVLessThan), ProgramError);
}

TEST(VersionSpecification, TextReader) {
  struct Case {
    std::string text;
    std::optional<AppVersionSpecification> want;
    std::string failure;
  };
  // The results fit a cut before the first digit: in ">= 1.2.3" the blank falls to the modifier
  // and spoils it, and in "v1.2.3" the v does. "latest" has no digit, which leaves no version to
  // read. "=>1.2" is wrong on both sides and shows which message comes out.
  const Case cases[] = {
      {">=0.0.0", AppVersionSpecification{M::SVGreaterThanEq, v(0, 0, 0)}, ""},
      {"<=1.2.3", AppVersionSpecification{M::SVLessThanEq, v(1, 2, 3)}, ""},
      {"<1.2.3", AppVersionSpecification{M::SVLessThan, v(1, 2, 3)}, ""},
      {"1.2.3", AppVersionSpecification{M::SVMinPatch, v(1, 2, 3)}, ""},
      {"~0.3.0", AppVersionSpecification{M::SVMinMinor, v(0, 3, 0)}, ""},
      {" >=1.2.3", std::nullopt, "invalid semver request modifier"},
      {">= 1.2.3", std::nullopt, "invalid semver request modifier"},
      {"=>1.2.3", std::nullopt, "invalid semver request modifier"},
      {"==1.2.3", std::nullopt, "invalid semver request modifier"},
      {"v1.2.3", std::nullopt, "invalid semver request modifier"},
      {"x>=1.2.3", std::nullopt, "invalid semver request modifier"},
      // The version part is read first: its failure wins.
      {"", std::nullopt, "unknown versioning"},
      {">=", std::nullopt, "unknown versioning"},
      {"latest", std::nullopt, "unknown versioning"},
      {">=1.2.x", std::nullopt, "non word16 versioning"},
      {"=>1.2", std::nullopt, "unknown versioning"},
  };
  for (const auto& c : cases) {
    const auto r = appVersionSpecificationParser(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.failure) << c.text;
    }
  }
  EXPECT_EQ(renderAppVersionSpecification(*appVersionSpecificationParser(">=0.0.0")), ">=0.0.0");
  // A bare version gains its implied ^ when rendered, so the text may differ from what was read
  // although the value is equal.
  EXPECT_EQ(renderAppVersionSpecification(*appVersionSpecificationParser("1.2.3")), "^1.2.3");
  EXPECT_TRUE(eqAppVersionSpecification(*appVersionSpecificationParser("1.2.3"),
                                        *appVersionSpecificationParser("^1.2.3")));
  EXPECT_EQ(showsAppVersionSpecificationFields(M::SVEquals, v(1, 0, 0), "!"), "=1.0.0!");
  EXPECT_EQ(showList(std::vector<AppVersionSpecification>{{M::SVGreaterThanEq, v(0, 0, 0)},
                                                          {M::SVMinPatch, v(1, 2, 3)}}),
            "[>=0.0.0,^1.2.3]");
}

TEST(VersionSpecification, JsonReadersAndWriters) {
  auto one = [](const json& j) { return runJsonReader(j, appVersionSpecificationValueParser); };
  auto list = [](const json& j) { return runJsonReader(j, appVersionSpecificationListParser); };
  EXPECT_EQ(*one(json("^1.0.0")), (AppVersionSpecification{M::SVMinPatch, v(1, 0, 0)}));
  EXPECT_EQ(one(json(1)).error().message, "expected app version spec, encountered Number");
  EXPECT_EQ(one(json::object()).error().message, "expected app version spec, encountered Object");
  EXPECT_EQ(list(json::array({"=1.0.0", 3})).error(),
            (JsonFailure{{std::size_t{1}}, "expected app version spec, encountered Number"}));
  EXPECT_EQ(list(json("=1.0.0")).error().message, "expected [a], encountered String");
  EXPECT_TRUE(list(json::array())->empty());

  const std::vector<AppVersionSpecification> xs{{M::SVGreaterThanEq, v(0, 0, 0)},
                                                {M::SVLessThan, v(2, 0, 0)}};
  std::string streamed;
  JsonWriter w(streamed);
  writeJsonArray(w, xs, appVersionSpecificationToJson);
  EXPECT_EQ(streamed, R"([">=0.0.0","<2.0.0"])");
}

TEST(VersionSpecification, SatisfiesRule) {
  struct Case {
    std::string spec;
    std::vector<AppVersion> yes;
    std::vector<AppVersion> no;
  };
  // The ~ rule wants the same major and at least the given minor, and disregards the patch: ~1.2.3
  // takes 1.2.0 and 1.9.0 but not 1.1.9. The ^ rule wants the same major and minor and at least
  // the given patch, so ^1.2.3 takes 1.2.9 but not 1.3.0. The other modifiers compare whole
  // versions by number, which is why 1.10.0 satisfies >1.9.0.
  const Case cases[] = {
      {">=0.0.0", {v(0, 0, 0), v(65535, 65535, 65535)}, {}},
      {"=1.2.3", {v(1, 2, 3)}, {v(1, 2, 4), v(1, 2, 2)}},
      {"<1.2.3", {v(1, 2, 2), v(0, 9, 9)}, {v(1, 2, 3), v(1, 3, 0)}},
      {"<=1.2.3", {v(1, 2, 3), v(1, 2, 2)}, {v(1, 2, 4)}},
      {">1.2.3", {v(1, 2, 4), v(1, 3, 0), v(2, 0, 0)}, {v(1, 2, 3)}},
      {"~1.2.3", {v(1, 2, 0), v(1, 2, 3), v(1, 9, 0)}, {v(1, 1, 9), v(2, 2, 3)}},
      {"^1.2.3", {v(1, 2, 3), v(1, 2, 9)}, {v(1, 2, 2), v(1, 3, 0), v(2, 2, 3)}},
      {">1.9.0", {v(1, 10, 0)}, {v(1, 8, 99)}},
  };
  for (const auto& c : cases) {
    const auto spec = *appVersionSpecificationParser(c.spec);
    for (const auto& x : c.yes) {
      EXPECT_TRUE(satisfiesSpec(x, spec)) << renderAppVersion(x) << " " << c.spec;
    }
    for (const auto& x : c.no) {
      EXPECT_FALSE(satisfiesSpec(x, spec)) << renderAppVersion(x) << " " << c.spec;
    }
  }
  // Takes the fields unpacked: first the version under test, then the modifier, then the version
  // from the specification. Swapping the two versions would turn this result around.
  EXPECT_TRUE(satisfiesSpecWorker(1, 10, 0, M::SVGreaterThan, 1, 9, 0));
}

TEST(VersionDistance, IsExactAbsoluteDifference) {
  EXPECT_EQ(versionComponentDistance(3, 10), 7);
  EXPECT_EQ(versionComponentDistance(10, 3), 7);
  EXPECT_EQ(versionComponentDistance(5, 5), 0);
  EXPECT_EQ(versionComponentDistance(0, 65535), 65535);
  // The order of the arguments must not matter. A plain 16-bit subtraction of 0 - 65535 would wrap
  // to 1, so the extremes are tried both ways round.
  EXPECT_EQ(versionComponentDistance(65535, 0), 65535);
  // Each component is taken by itself, with no borrowing between them: 1 and 2 differ by 1, 2 and
  // 0 by 2, 3 and 5 by 2.
  EXPECT_EQ(versionDistance(v(1, 2, 3), v(2, 0, 5)), v(1, 2, 2));
}

}  // namespace
}  // namespace agent::domain
