#include "apps/yaml_json.hpp"

#include <gtest/gtest.h>

#include "sys/process.hpp"

namespace agent::apps {
namespace {

using nlohmann::json;

// Values whose texts a YAML 1.1 reader would turn into other types if they were written plain.
const json kTrickyConfig = json::parse(R"({
  "bool-like": ["true", "yes", "on", "No", "off", "y", "~", "null", ""],
  "number-like": ["123", "0x1F", "1e3", "0o17", "012", ".5", "1_000", "-0"],
  "date-like": "2020-01-01",
  "time-like": "12:30:45",
  "special": ["- item", "key: value", "# comment", "&anchor", "*ref", "!tag", "'q'", "\"dq\"",
              "a\nb", "tab\there", "\u0007bell", "trailing "],
  "ünïcødé ключ": "日本語 ✓",
  "true": true, "false": false, "nothing": null,
  "ints": [0, -7, 65536, 9223372036854775807, 18446744073709551615],
  "floats": [1.5, -0.25, 1e100, 1e-7, 3.0],
  "empty": {"obj": {}, "arr": [], "str": ""},
  "nested": [[{"a": [1, {"b": "c"}]}]]
})");

TEST(JsonToYaml, ReadsBackEqualThroughAYaml11SafeLoad) {
  // An independent YAML 1.1 reader decides, not our own.
  sys::PosixProcessRunner runner;
  const char* script =
      "import sys, json, yaml\n"
      "print(json.dumps(yaml.safe_load(sys.stdin.buffer.read().decode('utf-8'))))\n";
  for (const json& v : {kTrickyConfig, json(nullptr), json::array(), json::object(), json("true"),
                        json(42), json("2020-01-01")}) {
    std::string yaml = jsonToYaml(v);
    auto r = runner.runStatus("/usr/bin/python3", {"-c", script}, yaml);
    ASSERT_EQ(r.exitCode, 0) << r.err << "\n" << yaml;
    EXPECT_EQ(json::parse(r.out), v) << yaml;
    EXPECT_EQ(yamlToJson(yaml), v) << yaml;
  }
}

TEST(JsonToYaml, WritesNonAsciiAsUtf8Bytes) {
  std::string yaml = jsonToYaml(json{{"name", "Grüße ✓"}});
  EXPECT_NE(yaml.find("Grüße ✓"), std::string::npos) << yaml;
}

TEST(YamlToJson, PlainScalarsTakeImplicitTypesQuotedOnesStayText) {
  json v = yamlToJson(
      "a: yes\nb: 'yes'\nc: 12\nd: \"12\"\ne: 1.5\nf: ~\ng:\nh: text\ni: [x, 2]\n"
      "j: 99999999999999999999999\n");
  EXPECT_EQ(v, json::parse(R"({"a": true, "b": "yes", "c": 12, "d": "12", "e": 1.5, "f": null,
                               "g": null, "h": "text", "i": ["x", 2], "j": 1e23})"));
  EXPECT_ANY_THROW(yamlToJson("a: [unclosed"));
}

}  // namespace
}  // namespace agent::apps
