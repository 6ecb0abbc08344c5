#include "domain/yaml_read.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "domain/json_parse.hpp"

namespace agent::domain {
namespace {

using nlohmann::json;

// The two plain-scalar rules side by side: tools and the registry write YAML 1.1, settings files
// the core schema. Rows where both give the same value keep the shared part honest.
TEST(YamlRead, PlainScalarRulesDifferOnlyInBooleansAndIntegerForms) {
  struct Case {
    std::string text;
    json yaml11;
    json core;
  };
  for (const Case& c : {
           Case{"yes", true, "yes"},
           Case{"No", false, "No"},
           Case{"on", true, "on"},
           Case{"OFF", false, "OFF"},
           Case{"y", true, "y"},
           Case{"N", false, "N"},
           Case{"0x1F", "0x1F", 31},
           Case{"0o17", "0o17", 15},
           Case{"012", 12.0, 12},
           Case{"+0", 0, 0},
           Case{"00", 0.0, 0},
           Case{"0xZZ", "0xZZ", "0xZZ"},
           // the same under both rules
           Case{"true", true, true},
           Case{"FALSE", false, false},
           Case{"~", nullptr, nullptr},
           Case{"", nullptr, nullptr},
           Case{"Null", nullptr, nullptr},
           Case{"-7", -7, -7},
           Case{"1.5", 1.5, 1.5},
           Case{".5", 0.5, 0.5},
           Case{"1e3", 1000.0, 1000.0},
           Case{"1e999", "1e999", "1e999"},
           Case{"99999999999999999999999", 1e23, 1e23},
           Case{"18446744073709551615", 18446744073709551615ull, 18446744073709551615ull},
           Case{"1_000", "1_000", "1_000"},
           Case{"yess", "yess", "yess"},
       }) {
    EXPECT_EQ(resolvePlainScalar(c.text, PlainScalars::Yaml11), c.yaml11) << c.text;
    EXPECT_EQ(resolvePlainScalar(c.text, PlainScalars::Core), c.core) << c.text;
  }
  // Only plain scalars are typed: quoted, block and !!str scalars are text under either rule.
  for (PlainScalars rule : {PlainScalars::Yaml11, PlainScalars::Core}) {
    EXPECT_EQ(readYamlValue("a: 'yes'\nb: \"12\"\nc: !!str 12\nd: |\n  true\n~: x\n", rule),
              (json{{"a", "yes"}, {"b", "12"}, {"c", "12"}, {"d", "true\n"}, {"~", "x"}}));
  }
}

std::string flowNested(std::size_t depth) {
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}

std::string blockNested(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) {
    out += std::string(2 * i, ' ') + "k:\n";
  }
  return out + std::string(2 * depth, ' ') + "1\n";
}

// The error a refused document gives, or nothing when it reads.
std::optional<std::string> refusal(const std::string& text) {
  try {
    readYamlValue(text, PlainScalars::Yaml11);
    return std::nullopt;
  } catch (const YamlError& e) {
    return std::string(e.what());
  }
}

TEST(YamlRead, RefusesNestingPastTheLimit) {
  struct Case {
    std::string text;
    bool accepted;
  };
  for (const Case& c : {
           Case{flowNested(kMaxJsonDepth), true},
           Case{flowNested(kMaxJsonDepth + 1), false},
           Case{blockNested(kMaxJsonDepth), true},
           Case{blockNested(kMaxJsonDepth + 1), false},
           Case{flowNested(100000), false},  // far past the limit: refused at once
           // a key that is itself a deep collection counts with the depth it stands at
           Case{"? " + flowNested(kMaxJsonDepth - 1) + "\n: v\n", true},
           Case{"? " + flowNested(kMaxJsonDepth) + "\n: v\n", false},
       }) {
    auto error = refusal(c.text);
    EXPECT_EQ(!error, c.accepted) << c.text.substr(0, 40) << ": " << error.value_or("");
  }
  EXPECT_NE(refusal(flowNested(kMaxJsonDepth + 1))->find(tooDeepJsonMessage()), std::string::npos);
}

TEST(YamlRead, AliasesMayNotBlowUpTheDocument) {
  // A few reuses are fine.
  EXPECT_EQ(readYamlValue("base: &b {x: 1, y: [2]}\nuse: *b\nagain: *b\n", PlainScalars::Yaml11),
            json::parse(R"({"base": {"x": 1, "y": [2]}, "use": {"x": 1, "y": [2]},
                            "again": {"x": 1, "y": [2]}})"));
  // Nine levels of ten aliases each stand for a billion values; an anchor holding itself for an
  // endless one. Both are refused at once.
  std::string laughs = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) {
      laughs += (j ? ", " : "") + prev;
    }
    laughs += "]\n";
  }
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& bomb : {laughs, std::string("&a [*a]"), std::string("&a {k: *a}")}) {
    EXPECT_TRUE(refusal(bomb)) << bomb;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace agent::domain
